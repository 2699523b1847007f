// The test world of the publish service: a journal folder, a fake account, the real credential
// store over an in-memory keychain, and "processes" (fresh service objects over that same state)
// that can crash and be started again.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deployment/journal.h"
#include "deployment/publish.h"
#include "domain/error.h"
#include "domain/records.h"
#include "modelcatalog/modelcatalog.h"
#include "platform/credentials.h"
#include "support/fakeaccount/crashing_credentials.h"
#include "support/fakeaccount/crashing_journal.h"
#include "support/fakeaccount/fake_account.h"
#include "support/keychain/memory_keychain.h"
#include "support/temp_dir.h"

namespace plumtide::deployment::testing {

namespace fs = std::filesystem;

using ::plumtide::testing::ReadAll;
using ::plumtide::testing::TempDir;

// Every file under dir that holds one of the values.
inline std::vector<std::string> FilesHolding(const fs::path& dir,
                                             const std::vector<std::string>& values) {
  std::vector<std::string> leaks;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::string text = ReadAll(entry.path());
    for (const auto& v : values) {
      if (text.find(v) != std::string::npos) leaks.push_back(entry.path().filename().string());
    }
  }
  return leaks;
}

inline const domain::Target kTarget{"0123456789abcdef0123456789abcdef", "plumtide-bot"};
inline constexpr std::string_view kKeychainService = "com.plumtide.bot.dev";

// A small model catalogue: one provider that needs a key, one keyless.
inline void InstallTestCatalog() {
  modelcatalog::Provider keyed{"anthropic", "Anthropic", false,
                               {modelcatalog::Model{"claude-x", "Claude X", "anthropic-messages",
                                                    "https://api.anthropic.com", {"text"}}}};
  modelcatalog::Provider keyless{"workers-ai", "Workers AI", true,
                                 {modelcatalog::Model{"llama-x", "Llama X", "openai-completions",
                                                      "https://example.invalid", {"text"}}}};
  modelcatalog::Install({keyed, keyless});
}

// The live configuration: both roles on the keyed provider, plus a member the desktop does not
// know whose number literal must survive.
inline std::string LiveConfig(std::string_view provider = "anthropic",
                              std::string_view model = "claude-x") {
  return fmt::format(
      R"({{"schemaVersion":1,"owner":{{"telegramUserIds":[11]}},"models":{{"butler":{{"provider":"{0}","id":"{1}"}},"task":{{"provider":"{0}","id":"{1}"}}}},"mcpServers":[],"tuning":{{"ratio":1.50}}}})",
      provider, model);
}

inline constexpr std::string_view kNewKey = "sk-ant-new-key-value-0001";
inline constexpr std::string_view kOldKey = "sk-ant-old-key-value-0000";
inline constexpr std::string_view kBotToken = "123456:telegram-bot-token-value";

class World {
 public:
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  World() {
    InstallTestCatalog();
    keychain = std::make_shared<plumtide::testing::MemoryKeychain>();
    store = platform::NewCredentialStore(keychain, std::string(kKeychainService));
    Reseed("1.2.0");
  }

  // A new account whose Worker runs release `tag` with the live configuration.
  void Reseed(const std::string& tag, const std::string& config = LiveConfig()) {
    account = std::make_shared<fakeaccount::FakeAccount>();
    account->Seed(kTarget, tag, config,
                  {{"MODEL_KEY_ANTHROPIC", std::string(kOldKey)},
                   {"TELEGRAM_BOT_TOKEN", std::string(kBotToken)}},
                  {{"ACTIVE_CHANNEL", "telegram"}});
    Restart();
  }

  // Fresh objects over the same journal folder, account and keychain, as after a restart.
  void Restart() {
    crash = std::make_shared<fakeaccount::CrashSwitch>();
    account->SetCrashSwitch(crash);
    account->ClearFaults();
    auto real = NewJournal(dir.path() / "journal");
    EXPECT_TRUE(real.has_value());
    journal = std::make_shared<fakeaccount::CrashingJournal>(
        std::make_shared<Journal>(std::move(*real)), crash);
    creds = std::make_shared<fakeaccount::CrashingCredentials>(store, crash);
    locker = NewTargetLocker();
    service = NewServiceWithLocker(account, journal, use_creds ? creds : nullptr,
                                   Bundle(app_version), [this] { return Now(); }, locker);
  }

  static ReleaseBundle Bundle(std::string version = "1.2.0") {
    ReleaseBundle b;
    b.Version = version;
    b.ManifestJSON = fmt::format(R"({{"version":"{}"}})", version);
    b.Modules = {{"index.js", "export default {}"}};
    return b;
  }

  timefmt::SysTime Now() {
    tick_ += std::chrono::milliseconds(1500);
    return timefmt::SysTime(std::chrono::seconds(1'800'000'000)) + tick_;
  }

  // A change of the owner ids that replaces the model key.
  domain::Change KeyChange(std::string value = std::string(kNewKey)) {
    domain::Change change;
    change.BaseFingerprint = account->Peek(kTarget).Fingerprint;
    change.Patch.TelegramUserIDs = std::vector<int64_t>{11, 22};
    change.Secrets = std::vector<domain::SecretEdit>{
        domain::NewSecretEdit("MODEL_KEY_ANTHROPIC", "replace", value)};
    Remember(value);
    return change;
  }

  void Remember(const std::string& value) { secrets.push_back(value); }
  void Remember(const Error& err) {
    if (err) errors.push_back(err.Text());
  }

  std::vector<std::string> KeptKeys() const {
    std::vector<std::string> kept;
    for (const auto& k : keychain->Keys(kKeychainService)) {
      if (k.starts_with("deployment.op.")) kept.push_back(k);
    }
    return kept;
  }

  OperationRecord Record(const std::string& id) {
    auto j = NewJournal(dir.path() / "journal");
    auto r = j->Load(id);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
    return r ? *r : OperationRecord{};
  }

  // No secret value used in the test is in a journal file or an error text.
  void ExpectNothingLeaked() const {
    std::vector<std::string> values = secrets;
    values.push_back(std::string(kOldKey));
    values.push_back(std::string(kBotToken));
    EXPECT_TRUE(FilesHolding(dir.path(), values).empty());
    for (const auto& text : errors) {
      for (const auto& v : values) EXPECT_EQ(text.find(v), std::string::npos) << text;
    }
  }

  TempDir dir;
  std::shared_ptr<fakeaccount::FakeAccount> account;
  std::shared_ptr<plumtide::testing::MemoryKeychain> keychain;
  std::shared_ptr<platform::CredentialStore> store;
  std::shared_ptr<fakeaccount::CrashSwitch> crash;
  std::shared_ptr<fakeaccount::CrashingJournal> journal;
  std::shared_ptr<fakeaccount::CrashingCredentials> creds;
  std::unique_ptr<Service> service;
  std::shared_ptr<TargetLocker> locker;
  bool use_creds = true;
  std::string app_version = "1.2.0";
  std::vector<std::string> secrets;
  std::vector<std::string> errors;

 private:
  std::chrono::milliseconds tick_{0};
};

}  // namespace plumtide::deployment::testing
