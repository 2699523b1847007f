// Anonymous usage reports to the maker's telemetry service: a ping at start and every hour,
// feature events when a feature's use count of the day crosses a threshold, and one-off events.
// A Reporter is safe for concurrent use; no report ever blocks or fails its caller: at most four
// are in flight, each on its own thread, and a fifth is dropped.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace plumtide::telemetry {

// The telemetry state the reporter reads (implemented by the application-data store).
class Store {
 public:
  virtual ~Store() = default;
  virtual Expected<std::string> DeviceID() = 0;
  virtual bool Enabled() = 0;
};

// Posts a JSON body and gives the answer's status code (the body is read and discarded).
// A transport failure is an error. Implementations apply their own 5-second limit.
using PostFunc =
    std::function<Expected<int>(const Context& ctx, const std::string& url, const std::string& body)>;
using Clock = std::function<std::chrono::system_clock::time_point()>;
using Dispatch = std::function<void(std::function<void()>)>;

inline constexpr std::string_view kFeatures[] = {"install", "import",      "upgrade", "publish",
                                                 "backup",  "restore", "diagnostics", "mcp"};
inline constexpr int kThresholds[] = {1, 5, 20, 100};

class Reporter {
 public:
  // Empty platform -> "darwin"; no clock -> the system clock; no dispatch -> a detached thread.
  Reporter(std::string base_url, std::string version, Store* store, PostFunc post,
           Clock now = {}, std::string platform = {}, Dispatch dispatch = {},
           std::shared_ptr<const log::Logger> logger = nullptr);

  // Pings at once and then every hour until ctx ends.
  void Start(const Context& ctx);
  void Ping();
  // `after` runs once the service accepted the event with a 2xx status.
  void ConfigDone(std::function<void()> after);
  void UpdateInstalled();
  void Feature(std::string_view name);

 private:
  struct Base {
    std::string device_id, version, platform, product;
  };
  struct Gate {
    int uses = 0;
    int reported = 0;
  };
  Base MakeBase();
  void Send(std::string_view path, std::string body, const Base& base,
            std::function<void()> after);
  void SendEvent(std::string_view event, std::string_view feature, std::string_view code,
                 int count, std::function<void()> after);

  // What a report in flight uses: shared with its thread, so a report may outlive the Reporter.
  struct Sender {
    PostFunc post;
    std::shared_ptr<const log::Logger> logger;
    std::atomic<int> in_flight{0};
  };

  std::string base_url_;
  std::string version_;
  std::string platform_;
  Store* store_;
  Clock now_;
  Dispatch dispatch_;
  std::shared_ptr<Sender> sender_;
  static constexpr int kSlots = 4;

  std::mutex mu_;
  std::string day_;
  std::map<std::string, Gate, std::less<>> seen_;
};

}  // namespace plumtide::telemetry
