// The world of the export and restore tests: the scripted administration server on loopback https,
// a fake Cloudflare account whose Worker declares the server as its public base URL and holds the
// administration token, the real publish service and credential store, a target lock, a restore
// journal and a folder for archives. Progress records are kept for the tests to read.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "backup/operations.h"
#include "deployment/world.h"
#include "domain/error.h"
#include "support/fakeaccount/account_snapshots.h"
#include "support/adminemu/adminemu.h"

namespace plumtide::backup::testing {

namespace fs = std::filesystem;
using deployment::testing::kTarget;

inline const std::string kToken = "admin-token";

using AccountSnapshots = fakeaccount::AccountSnapshots<botadmin::SnapshotReader>;

inline std::string CodeOf(const Error& err) {
  const auto* coded = As<domain::CodedError>(err);
  return coded ? coded->Code : "";
}
inline std::string MessageOfErr(const Error& err) {
  const auto* coded = As<domain::CodedError>(err);
  return coded ? coded->Message : err.Text();
}

class OpsWorld {
 public:
  explicit OpsWorld(adminemu::Server::Options options = {}, std::string release = "1.2.0")
      : server(ca, options) {
    deployment::testing::InstallTestCatalog();
    account = std::make_shared<fakeaccount::FakeAccount>();
    account->Seed(kTarget, release, deployment::testing::LiveConfig(),
                  {{"MODEL_KEY_ANTHROPIC", "sk-ant-old-key-value-0000"}, {"ADMIN_TOKEN", options.token}},
                  {{"PUBLIC_BASE_URL", server.URL() + "/"}});
    keychain = std::make_shared<plumtide::testing::MemoryKeychain>();
    creds = platform::NewCredentialStore(keychain, "com.plumtide.bot.dev");
    EXPECT_TRUE(creds->Set(Background(), platform::AdminTokenKey(kTarget.AccountID, kTarget.ScriptName),
                           options.token));
    auto journal_store = deployment::NewJournal(dir.path() / "journal");
    publish = deployment::NewServiceWithLocker(
        account, std::make_shared<deployment::Journal>(std::move(*journal_store)), creds,
        deployment::testing::World::Bundle(release), nullptr, nullptr);
    locker = deployment::NewTargetLocker();
    fs::create_directories(dir.path() / "archives");
    auto rj = NewRestoreJournal(dir.path() / "restore");
    EXPECT_TRUE(rj.has_value());
    journal = std::make_unique<RestoreJournal>(std::move(*rj));

    deps.Token = std::make_shared<botadmin::AdminTokens>(
        botadmin::TokenDeps{std::make_shared<AccountSnapshots>(account), botadmin::NewServicePublisher(publish),
                            creds, nullptr});
    deps.HTTP = std::make_shared<http::Client>(
        http::ClientOptions{.timeout = std::chrono::seconds(60), .ca_pem = ca.pem()});
    deps.Locker = locker;
    deps.LeaseFile = journal->leaseFile();
    deps.Now = [] { return timefmt::SysTime(std::chrono::seconds(1'800'000'000)); };
    deps.NewOpID = [this]() -> Expected<std::string> {
      return "op-" + std::string(31, '0') + std::to_string(next_op++ % 10);
    };
    deps.Progress = [this](const Progress& p) {
      std::lock_guard lock(mu);
      progress.push_back(p);
    };
    // Room for a few polls of the scripted server even in a sanitizer build on a busy machine;
    // cases that run into the deadline wait this long.
    deps.ReadyTimeout = std::chrono::milliseconds(2000);
  }

  fs::path Archive(const std::string& name = "backup.zip") const { return dir.path() / "archives" / name; }
  fs::path Snapshots() const { return dir.path() / "snapshots"; }

  // Every file in the archive folder (temporary files included).
  std::vector<std::string> ArchiveFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir.path() / "archives", ec)) out.push_back(e.path().filename());
    return out;
  }

  int Count(const std::string& method, const std::string& path) const {
    int n = 0;
    for (const auto& r : server.requests()) n += (r.method == method && r.path == path) ? 1 : 0;
    return n;
  }

  std::vector<Progress> Seen() {
    std::lock_guard lock(mu);
    return progress;
  }

  deployment::testing::TempDir dir;
  testsupport::TestCA ca;
  adminemu::Server server;
  std::shared_ptr<fakeaccount::FakeAccount> account;
  std::shared_ptr<plumtide::testing::MemoryKeychain> keychain;
  std::shared_ptr<platform::CredentialStore> creds;
  std::shared_ptr<deployment::Service> publish;
  std::shared_ptr<deployment::TargetLocker> locker;
  std::unique_ptr<RestoreJournal> journal;
  Deps deps;
  std::atomic<int> next_op = 1;
  std::mutex mu;
  std::vector<Progress> progress;
};

inline adminemu::Answer CodedAnswer(int status, const std::string& code, const std::string& message,
                                    std::chrono::milliseconds delay = {}) {
  json::Writer w;
  w.BeginObject().Key("code").String(code).Key("message").String(message).EndObject();
  return adminemu::Answer{status, *w.Finish(), "application/json", {}, delay};
}

}  // namespace plumtide::backup::testing
