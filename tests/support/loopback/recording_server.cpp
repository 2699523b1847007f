/*
 * Runs a cpp-httplib server on its own thread and records what arrives. The constructor registers
 * one handler for GET, POST, PUT and DELETE, binds a port, starts the thread and returns only once
 * the server runs. The handler and the public methods share the hits and the redirect setting
 * under mu_; a hit is stored before its reply goes out, so a client that has its answer can find
 * it in hits().
 */
#include "support/loopback/recording_server.h"

#include <cctype>

#include <httplib.h>

namespace plumtide::testsupport {

std::string RecordingServer::Hit::Header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  // An absent header and an empty one both give an empty string.
  return it == headers.end() ? std::string() : it->second;
}

namespace {

std::unique_ptr<httplib::Server> MakeServer(const TestCA* tls) {
  if (!tls) return std::make_unique<httplib::Server>();
  KeyPair kp = tls->Issue({"localhost"}, {"127.0.0.1"});
  return std::make_unique<httplib::SSLServer>(kp.cert.get(), kp.key.get());
}

}  // namespace

RecordingServer::RecordingServer(const TestCA* tls) : server_(MakeServer(tls)), tls_(tls != nullptr) {
  // One request per connection: an idle kept connection would hold stop() for seconds.
  server_->set_keep_alive_max_count(1);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Hit hit{req.method, req.path, req.target, {}};
    for (const auto& [name, value] : req.headers) {
      std::string lower = name;
      // tolower is undefined for negative values other than EOF, so a char is made unsigned first.
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      hit.headers.emplace(std::move(lower), value);
    }
    std::lock_guard lock(mu_);
    hits_.push_back(std::move(hit));
    // The path is compared without its query: a redirect set for "/a" also answers "/a?x=1".
    if (redirect_status_ != 0 && req.path == redirect_path_) {
      res.status = redirect_status_;
      res.set_header("Location", location_);
      return;
    }
    res.set_content("ok", "text/plain");
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Delete(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

RecordingServer::~RecordingServer() {
  server_->stop();
  thread_.join();
}

std::string RecordingServer::URL(const std::string& path, const std::string& host) const {
  return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
}

void RecordingServer::Redirect(std::string path, int status, std::string location) {
  std::lock_guard lock(mu_);
  // Holds one redirect at a time: a second call replaces the first, even for another path.
  redirect_path_ = std::move(path);
  redirect_status_ = status;
  location_ = std::move(location);
}

std::vector<RecordingServer::Hit> RecordingServer::hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}

void RecordingServer::Clear() {
  std::lock_guard lock(mu_);
  hits_.clear();
}

}  // namespace plumtide::testsupport
