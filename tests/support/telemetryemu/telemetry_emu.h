// A loopback stand-in for the maker's telemetry service: accepts POSTs to any path on
// 127.0.0.1, answers a chosen status and records each request. Answers can be held back to keep
// reports in flight. All members are safe to call from the test thread while requests arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace plumtide::testing {

struct TelemetryRequest {
  std::string path;
  std::string contentType;
  std::string body;
};

class TelemetryEmulator {
 public:
  TelemetryEmulator();
  ~TelemetryEmulator();
  TelemetryEmulator(const TelemetryEmulator&) = delete;
  TelemetryEmulator& operator=(const TelemetryEmulator&) = delete;

  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;

  void SetStatus(int status);
  // While held, requests are recorded at once but answered only after Release().
  void Hold();
  void Release();

  std::vector<TelemetryRequest> Requests() const;
  // Waits until at least `n` requests arrived; false on time-out.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Requests that arrived but have not been answered yet.
  int Waiting() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<TelemetryRequest> requests_;
  int status_ = 204;
  bool held_ = false;
  int waiting_ = 0;
};

}  // namespace plumtide::testing
