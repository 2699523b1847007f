// Small in-memory dependencies of the service object for its tests.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/interfaces.h"

namespace plumtide::app::testing {

class FakeAuth final : public AuthService {
 public:
  ConnectionStatus status{.Conn = {.State = "disconnected"}};
  // What BeginLogin gives; by default a failure.
  std::function<Expected<std::shared_ptr<auth::LoginSession>>()> begin;
  std::atomic<int> begins{0};
  Error disconnectErr;
  Expected<std::shared_ptr<auth::LoginSession>> BeginLogin(const Context&) override {
    ++begins;
    if (begin) return begin();
    return std::unexpected(NewError("fake: no sign-in"));
  }
  plumtide::Status Disconnect(const Context&) override {
    if (disconnectErr) return std::unexpected(disconnectErr);
    return Ok();
  }
  ConnectionStatus Status(const Context&) override { return status; }

  static std::shared_ptr<FakeAuth> Connected(std::string account) {
    auto a = std::make_shared<FakeAuth>();
    a->status.Conn = {.State = "connected", .AccountID = std::move(account), .AccountName = "Acme"};
    return a;
  }
};

class FakeTargetStore final : public TargetStore {
 public:
  std::optional<domain::Target> target;
  Error loadErr;
  Expected<std::optional<domain::Target>> Load() override {
    if (loadErr) return std::unexpected(loadErr);
    return target;
  }
  plumtide::Status Save(const domain::Target& t) override {
    target = t;
    return Ok();
  }
};

class FakeTheme final : public ThemeStore {
 public:
  std::string value = "system";
  Error saveErr, readErr;
  plumtide::Status SetTheme(std::string_view theme) override {
    if (saveErr) return std::unexpected(saveErr);
    value = theme;
    return Ok();
  }
  ThemeReading Theme() override {
    if (readErr) return {"system", readErr};
    return {value, Error()};
  }
};

class FakeTelemetryStore final : public TelemetryStore {
 public:
  bool enabled = true;
  Error saveErr;
  Expected<std::string> DeviceID() override { return std::string("device"); }
  bool Enabled() override { return enabled; }
  Expected<bool> MarkConfigDone() override { return true; }
  plumtide::Status RecordVersion(std::string_view) override { return Ok(); }
  plumtide::Status SetTelemetryEnabled(bool on) override {
    if (saveErr) return std::unexpected(saveErr);
    enabled = on;
    return Ok();
  }
  Expected<TelemetryState> Telemetry() override { return TelemetryState{.Enabled = enabled}; }
};

class FakeReporter final : public TelemetryReporter {
 public:
  int pings = 0;
  void ConfigDone(std::function<void()>) override {}
  void Feature(const std::string&) override {}
  void Ping() override { ++pings; }
};

}  // namespace plumtide::app::testing
