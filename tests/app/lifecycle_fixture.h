// The world of the page's lifecycle operations' tests (install, import, upgrade, pending
// operations): a journal in a temporary folder, the signed test release, a one-model catalogue
// and a fake Cloudflare account, over which each test builds its service object. Single-threaded,
// like the tests that use it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/adapters.h"
#include "app/service.h"
#include "deployment/journal.h"
#include "deployment/lifecycle.h"
#include "deployment/operation.h"
#include "modelcatalog/modelcatalog.h"
#include "release/fixture.h"
#include "service_fakes.h"
#include "support/fakeaccount/fake_account.h"

namespace plumtide::app::testing {

inline const std::string kLifecycleAccount = "0123456789abcdef0123456789abcdef";
inline const domain::Target kLifecycleTarget{kLifecycleAccount, "plumtide-bot"};

// The signed test release, verified as the embedded one is.
inline release::Package TestRelease() {
  release::testing::Fixture f;
  auto pkg = release::VerifyPackage(release::testing::TestTrustedKeys(), f.manifest_json, f.signature, f.modules);
  EXPECT_TRUE(pkg.has_value());
  return pkg ? *pkg : release::Package{};
}

class LifecycleFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    modelcatalog::Install({modelcatalog::Provider{
        "workers-ai", "Workers AI", true,
        {modelcatalog::Model{"llama-x", "Llama X", "openai-completions", "https://example.invalid", {"text"}}}}});
    char tmpl[] = "/tmp/plumtide-lifecycle-ops-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto journal = deployment::NewJournal(dir_ / "journal");
    ASSERT_TRUE(journal.has_value());
    journal_ = std::make_shared<deployment::Journal>(std::move(*journal));
    pkg_ = TestRelease();
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // What every service of these tests is built with: `auth`, the target store, the journal, the
  // lifecycle and the embedded release loaded with `release_err`.
  ServiceDeps Deps(std::shared_ptr<AuthService> auth, Error release_err = Error()) {
    ServiceDeps deps;
    deps.auth = std::move(auth);
    deps.store = store_;
    deps.journal = NewJournalAdapter(journal_);
    deps.lifecycle = NewLifecycleAdapter(lifecycle_);
    deps.release = std::make_shared<EmbeddedRelease>(pkg_, std::move(release_err));
    return deps;
  }

  deployment::OperationRecord Record(const std::string& id) {
    auto r = journal_->Load(id);
    EXPECT_TRUE(r.has_value());
    return r ? *r : deployment::OperationRecord{};
  }

  std::filesystem::path dir_;
  std::shared_ptr<fakeaccount::FakeAccount> account_ = std::make_shared<fakeaccount::FakeAccount>();
  std::shared_ptr<deployment::Journal> journal_;
  release::Package pkg_;
  std::shared_ptr<deployment::Lifecycle> lifecycle_;
  std::shared_ptr<FakeTargetStore> store_ = std::make_shared<FakeTargetStore>();
  std::shared_ptr<Service> service_;
};

}  // namespace plumtide::app::testing
