// Stand-ins for what the configuration operations call across the network: the live snapshot of
// a Worker and the publish service (both reach Cloudflare), and a release source with a chosen
// template. The reporter records what it was asked to send.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/interfaces.h"
#include "release/manifest.h"

namespace plumtide::app::testing {

class FakeSnapshots final : public SnapshotReader {
 public:
  domain::Snapshot snapshot;
  Error err;
  int reads = 0;
  Expected<domain::Snapshot> ReadSnapshot(const Context&, const domain::Target& target) override {
    ++reads;
    if (err) return std::unexpected(err);
    domain::Snapshot s = snapshot;
    s.Target = target;
    return s;
  }
};

class FakePublish final : public PublishService {
 public:
  ResultOrError applyAnswer{.Res = {.OperationID = "op-1", .DeploymentID = "dep-1", .VersionID = "ver-2",
                                    .State = "published"}};
  std::vector<domain::Step> steps{{"config", "ok", "配置已检查", ""}};
  Error previewErr;
  std::vector<domain::Change> applied, previewed;
  ResultOrError Abandon(const Context&, const std::string&) override { return {}; }
  ResultOrError Resume(const Context&, const std::string&) override { return {}; }
  ResultOrError Apply(const Context&, const domain::Target&, const domain::Change& change) override {
    applied.push_back(change);
    return applyAnswer;
  }
  StepsOrError Preview(const Context&, const domain::Target&, const domain::Change& change) override {
    previewed.push_back(change);
    return {steps, previewErr};
  }
};

class FakeRelease final : public ReleaseSource {
 public:
  release::Manifest manifest;
  std::string version = "0.4.0";
  const release::Manifest& Manifest() override { return manifest; }
  Expected<release::Package> Package() override { return release::Package{}; }
  std::string Version() override { return version; }
};

class RecordingReporter final : public TelemetryReporter {
 public:
  std::vector<std::string> features;
  int configDone = 0;
  bool accept = true;  // runs `after` as a 2xx answer would
  void ConfigDone(std::function<void()> after) override {
    ++configDone;
    if (accept && after) after();
  }
  void Feature(const std::string& name) override { features.push_back(name); }
  void Ping() override {}
};

}  // namespace plumtide::app::testing
