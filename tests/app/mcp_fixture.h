// The world of the MCP operations' tests: the service object over the real publish service,
// journal, credential store and administration token, a fake Cloudflare account whose Worker
// names the scripted administration server (https on loopback) as its public base URL, and a
// consent opener that records what it was asked to open.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "app/adapters.h"
#include "app/service.h"
#include "config_fakes.h"
#include "deployment/journal.h"
#include "deployment/publish.h"
#include "domain/error.h"
#include "modelcatalog/modelcatalog.h"
#include "platform/browser.h"
#include "platform/credentials.h"
#include "release/fixture.h"
#include "service_fakes.h"
#include "support/adminemu/adminemu.h"
#include "support/fakeaccount/account_snapshots.h"
#include "support/keychain/memory_keychain.h"

namespace plumtide::app::testing {

inline const std::string kMcpAccount = "0123456789abcdef0123456789abcdef";
inline const domain::Target kMcpTarget{kMcpAccount, "plumtide-bot"};
inline const std::string kAdminToken = "admin-token-4f1c9e07b2d84a6e";

// The account's snapshots for both the service and the administration token.
using AccountSnapshots = fakeaccount::AccountSnapshots<SnapshotReader, botadmin::SnapshotReader>;

class RecordingOpener final : public platform::BrowserOpener {
 public:
  Status Open(std::string_view address) override {
    std::lock_guard lock(mu);
    opened.emplace_back(address);
    if (fail) return Fail("no browser");
    return Ok();
  }
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu);
    return opened;
  }
  std::mutex mu;
  std::vector<std::string> opened;
  bool fail = false;
};

// A live configuration with the given "mcpServers" JSON.
inline std::string McpConfig(const std::string& servers) {
  return R"({"schemaVersion":1,"owner":{"telegramUserIds":[7]},"models":{"butler":{"provider":"workers-ai","id":"llama-x"},)"
         R"("task":{"provider":"workers-ai","id":"llama-x"}},"tuning":{"ratio":1.50},"mcpServers":)" + servers + "}";
}

class McpWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    modelcatalog::Install({modelcatalog::Provider{
        "workers-ai", "Workers AI", true,
        {modelcatalog::Model{"llama-x", "Llama X", "openai-completions", "https://example.invalid", {"text"}}}}});
    char tmpl[] = "/tmp/plumtide-mcp-ops-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto journal = deployment::NewJournal(dir / "journal");
    ASSERT_TRUE(journal.has_value());
    journal_ = std::make_shared<deployment::Journal>(std::move(*journal));
    release::testing::Fixture f;
    auto pkg = release::VerifyPackage(release::testing::TestTrustedKeys(), f.manifest_json, f.signature, f.modules);
    ASSERT_TRUE(pkg.has_value());
    pkg_ = *pkg;
    creds = platform::NewCredentialStore(keychain, "com.plumtide.bot.dev");
    ASSERT_TRUE(creds->Set(Background(), platform::AdminTokenKey(kMcpAccount, kMcpTarget.ScriptName), kAdminToken));
    store->target = kMcpTarget;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // The Worker with the servers, its secrets (ADMIN_TOKEN unless given or with_admin_secret is
  // false) and the server's URL.
  void Seed(const std::string& servers, std::map<std::string, std::string> secrets = {},
            bool base_url = true) {
    if (with_admin_secret && !secrets.contains("ADMIN_TOKEN")) secrets["ADMIN_TOKEN"] = kAdminToken;
    std::map<std::string, std::string> vars{{"ACTIVE_CHANNEL", "telegram"}};
    if (base_url) vars["PUBLIC_BASE_URL"] = public_base_url.empty() ? server.URL() + "/" : public_base_url;
    account->Seed(kMcpTarget, pkg_.Version(), McpConfig(servers), std::move(secrets), std::move(vars));
  }

  std::shared_ptr<Service> Make() {
    auto publish = deployment::NewServiceWithLocker(account, journal_, creds, deployment::BundleOf(pkg_), nullptr,
                                                    nullptr);
    std::shared_ptr<deployment::Service> shared = std::move(publish);
    auto snapshots = std::make_shared<AccountSnapshots>(account);
    ServiceDeps d;
    d.auth = FakeAuth::Connected(kMcpAccount);
    d.store = store;
    d.snapshots = snapshots;
    d.publish = NewPublishServiceAdapter(shared);
    d.journal = NewJournalAdapter(journal_);
    d.release = std::make_shared<EmbeddedRelease>(pkg_, Error());
    d.credentials = creds;
    d.telemetry = reporter;
    if (with_tokens) {
      d.adminTokens = std::make_shared<botadmin::AdminTokens>(
          botadmin::TokenDeps{snapshots, botadmin::NewServicePublisher(shared), creds, nullptr});
    }
    admin_tokens = d.adminTokens;
    d.adminHTTP = std::make_shared<http::Client>(http::ClientOptions{.timeout = std::chrono::seconds(20), .ca_pem = ca.pem()});
    // Limits that several answers of a loaded machine fit in; a bot that never goes live is
    // waited out for all of the first.
    d.mcp = {.liveTimeout = std::chrono::seconds(5), .livePoll = std::chrono::milliseconds(20),
             .readyTimeout = std::chrono::seconds(5)};
    if (with_opener) d.mcpBrowser = opener;
    return NewService(std::move(d));
  }

  // The live configuration's "mcpServers" as compact JSON, and the live secrets.
  std::string LiveServers() const {
    auto config = json::Parse(account->Active(kMcpTarget).config);
    if (!config || !config->Find("mcpServers")) return "";
    return json::WriteCompact(*config->Find("mcpServers"));
  }
  std::map<std::string, std::string> LiveSecrets() const { return account->Active(kMcpTarget).secrets; }
  int Count(const std::string& method, const std::string& path) const {
    int n = 0;
    for (const auto& r : server.requests()) n += (r.method == method && r.path == path) ? 1 : 0;
    return n;
  }

  std::filesystem::path dir;
  testsupport::TestCA ca;
  adminemu::Server server{ca, adminemu::Server::Options{.token = kAdminToken}};
  std::shared_ptr<fakeaccount::FakeAccount> account = std::make_shared<fakeaccount::FakeAccount>();
  std::shared_ptr<plumtide::testing::MemoryKeychain> keychain = std::make_shared<plumtide::testing::MemoryKeychain>();
  std::shared_ptr<platform::CredentialStore> creds;
  std::shared_ptr<FakeTargetStore> store = std::make_shared<FakeTargetStore>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<RecordingReporter> reporter = std::make_shared<RecordingReporter>();
  // The administration token object of the service Make() built last (null without tokens).
  std::shared_ptr<botadmin::AdminTokens> admin_tokens;
  // PUBLIC_BASE_URL in place of the administration server's address.
  std::string public_base_url;
  bool with_tokens = true;
  bool with_admin_secret = true;
  bool with_opener = true;

 private:
  std::shared_ptr<deployment::Journal> journal_;
  release::Package pkg_;
};

}  // namespace plumtide::app::testing
