#include "app/errors.h"

#include <algorithm>

#include "app/records.h"
#include "base/redact.h"
#include "base/text.h"
#include "cloudflare/client.h"
#include "domain/error.h"
#include "http/errors.h"

namespace plumtide::app {

namespace {

class RedactedError final : public ErrorNode {
 public:
  RedactedError(Error err, std::vector<std::string> secrets) : err_{std::move(err)}, secrets_(std::move(secrets)) {}

  std::string Text() const override {
    std::string out = text::Redact(err_[0].Text(), secrets_);
    if (LeadingCode(out).empty()) {
      std::string code = domain::CodeOf(err_[0]);
      if (code.empty() && IsNetworkFailure(err_[0])) code = kCodeNetworkUnavailable;
      if (!code.empty()) out = code + ": " + out;
    }
    return out;
  }
  std::span<const Error> Causes() const override { return err_; }

 private:
  Error err_[1];
  std::vector<std::string> secrets_;
};

// An error's text with a code of its own in front in the chain.
class TaggedError final : public ErrorNode {
 public:
  TaggedError(std::string_view code, Error err) : causes_{domain::NewCodedError(std::string(code)), std::move(err)} {}
  std::string Text() const override { return causes_[1].Text(); }
  std::span<const Error> Causes() const override { return causes_; }

 private:
  Error causes_[2];
};

bool IsCodeChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

std::string_view LeadingCode(std::string_view text) {
  if (text.empty() || text[0] < 'A' || text[0] > 'Z') return {};
  size_t i = 1;
  while (i < text.size() && IsCodeChar(text[i])) ++i;
  if (i < 3) return {};
  if (i < text.size() && text[i] != ':') return {};
  return text.substr(0, i);
}

Error WithCode(std::string_view code, Error err) {
  if (!err) return err;
  return Error::Make<TaggedError>(code, std::move(err));
}

bool IsNetworkFailure(const Error& err) {
  if (const auto* api = As<cloudflare::APIError>(err)) return api->Status == 0;
  return http::IsNetworkFailure(err);
}

Error RedactError(Error err, std::vector<std::string> secrets) {
  if (!err) return err;
  return Error::Make<RedactedError>(std::move(err), std::move(secrets));
}

Error ErrServiceUnavailable() { return Coded("SERVICE_UNAVAILABLE", "应用服务未完成初始化"); }
Error ErrAuthRequired() { return Coded("AUTH_REQUIRED", "请先连接 Cloudflare 账户"); }
Error ErrTargetNotSelected() { return Coded("TARGET_NOT_SELECTED", "请先选择一个 Worker 部署"); }
Error ErrTargetAccountMismatch() {
  return Coded("TARGET_ACCOUNT_MISMATCH", "已选择的部署属于另一个 Cloudflare 账户；请重新选择");
}
Error ErrReleaseNotBundled() { return Coded("RELEASE_NOT_BUNDLED", "此客户端未内置 Worker 发布包"); }
Error ErrReleaseUntrusted() {
  return Coded("RELEASE_UNTRUSTED", "内置 Worker 发布包未使用受信任的发布密钥签名");
}
Error ErrReleaseUnavailable() { return Coded("RELEASE_UNAVAILABLE", "内置 Worker 发布包不可用"); }
Error ErrMaintenanceBusy() { return Coded("MAINTENANCE_BUSY", "已有备份或恢复任务在进行"); }
Error ErrInvalidTheme() { return Coded("INVALID_REQUEST", "外观设置无效"); }
Error ErrThemeSaveFailed() { return Coded("THEME_SAVE_FAILED", "外观设置未保存"); }
Error ErrBrowserUnavailable() { return Coded(kCodeBrowserUnavailable, "无法打开浏览器，请检查默认浏览器设置后重试"); }
Error ErrTelemetrySaveFailed() { return Coded("TELEMETRY_SAVE_FAILED", "匿名统计设置未保存"); }

}  // namespace plumtide::app
