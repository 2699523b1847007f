#include "telemetryemu/telemetry_emu.h"

#include <httplib.h>

namespace plumtide::testing {

TelemetryEmulator::TelemetryEmulator() : server_(std::make_unique<httplib::Server>()) {
  server_->Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mu_);
    requests_.push_back({req.path, req.get_header_value("Content-Type"), req.body});
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [this] { return !held_; });
    --waiting_;
    res.status = status_;
    res.set_content("{\"ok\":true}", "application/json");
  });
  // Enough workers that held requests never starve the rest.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // A stop before the loop runs would be lost: wait for it.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TelemetryEmulator::~TelemetryEmulator() {
  Release();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TelemetryEmulator::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void TelemetryEmulator::SetStatus(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

void TelemetryEmulator::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void TelemetryEmulator::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

std::vector<TelemetryRequest> TelemetryEmulator::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool TelemetryEmulator::WaitFor(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

int TelemetryEmulator::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace plumtide::testing
