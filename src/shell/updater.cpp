#include "shell/updater.h"

#include <openssl/evp.h>

#include <memory>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "http/client.h"
#include "release/version.h"

namespace plumtide::shell {

namespace {

bool VerifyEd25519(std::string_view public_key, std::string_view message, std::string_view signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

Expected<UpdateInfo> VerifyFeed(std::string_view feed, std::string_view public_key_b64,
                                std::string_view current_version) {
  if (public_key_b64.size() != 44) return Fail("updater: no update key is configured in this build");
  auto key = encoding::Base64Decode(public_key_b64);
  if (!key || key->size() != 32) return Fail("updater: the build's update key is not a valid Ed25519 key");
  auto doc = json::Parse(feed);
  if (!doc || !doc->is_object()) return Fail("updater: the update feed is not a JSON object");
  std::string payload, signature_b64;
  if (!json::ReadField(*doc, "payload", payload) || !json::ReadField(*doc, "signature", signature_b64) ||
      payload.empty() || signature_b64.empty()) {
    return Fail("updater: the update feed has no payload or signature");
  }
  auto signature = encoding::Base64Decode(text::TrimSpace(signature_b64));
  if (!signature || signature->size() != 64 || !VerifyEd25519(*key, payload, *signature)) {
    return Fail("updater: the update feed's signature is invalid");
  }
  auto body = json::Parse(payload);
  if (!body || !body->is_object()) return Fail("updater: the update feed's payload is not a JSON object");
  UpdateInfo info;
  if (!json::ReadField(*body, "version", info.version) || !json::ReadField(*body, "notes", info.notes) ||
      !json::ReadField(*body, "url", info.url) || info.version.empty()) {
    return Fail("updater: the update feed's payload has no version");
  }
  release::VersionOrder order = release::CompareVersions(info.version, current_version);
  if (!order.comparable) return Fail(fmt::format("updater: the update feed's version {} is not a version", text::Quote(info.version)));
  info.newer = order.order > 0;
  return info;
}

Expected<UpdateInfo> CheckForUpdate(const FetchFunc& fetch, std::string_view update_host,
                                    std::string_view public_key_b64, std::string_view current_version) {
  std::string host(update_host);
  while (!host.empty() && host.back() == '/') host.pop_back();
  auto feed = fetch(host + std::string(kUpdateFeedPath));
  if (!feed) return std::unexpected(Wrap("updater: fetch the update feed", feed.error()));
  return VerifyFeed(*feed, public_key_b64, current_version);
}

Expected<std::string> FetchFeed(const std::string& url) {
  // Over the process-wide transport, so the program's proxy selection applies.
  const http::Client client(http::ClientOptions{.timeout = kFeedTimeLimit, .redirects = http::RedirectPolicy::Never()});
  auto answer = client.Do(Background(), http::Request{.url = url, .max_body = kFeedSizeLimit});
  if (!answer) return std::unexpected(Wrap("updater", answer.error()));
  if (answer->status != 200) return Fail(fmt::format("updater: the update host answered HTTP {}", answer->status));
  if (answer->body_too_large) return Fail("updater: the update feed is too large");
  return std::move(answer->body);
}

}  // namespace plumtide::shell
