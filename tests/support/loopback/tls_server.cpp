/*
 * Serves HTTPS on a loopback port from its own thread and notes for each request the client's port
 * and whether its TLS session was resumed, so a test can tell reused connections from new ones.
 * The handler also remembers each connection's pair of ports, which the destructor uses to shut
 * the sockets before stopping the server.
 */
#include "support/loopback/tls_server.h"

#include <httplib.h>

#include "support/loopback/sockets.h"

namespace plumtide::testsupport {

TlsServer::TlsServer(const TestCA& ca, Options options) : options_(std::move(options)) {
  // Reads options_, as the parameter has just been moved from.
  KeyPair kp = ca.Issue(options_.dns_names, options_.ips);
  server_ = std::make_unique<httplib::SSLServer>(kp.cert.get(), kp.key.get());
  server_->set_keep_alive_max_count(1000000);
  server_->set_tcp_nodelay(true);
  // A connection holds a pool thread while it is kept alive, so 16 can be served at once.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    Hit hit{req.method, req.path, req.remote_port,
            req.ssl != nullptr && SSL_session_reused(const_cast<SSL*>(req.ssl)) == 1};
    {
      std::lock_guard lock(mu_);
      hits_.push_back(hit);
      connections_.emplace(req.local_port, req.remote_port);
    }
    if (options_.close_connections) res.set_header("Connection", "close");
    res.set_content("ok " + req.path, "text/plain");
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is ignored until the server runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TlsServer::~TlsServer() {
  {
    // Idle keep-alive connections would hold the server's threads until they time out.
    std::lock_guard lock(mu_);
    // Where a connection has already gone, no socket matches and CloseConnection ignores the -1.
    for (auto [local, remote] : connections_) CloseConnection(FindConnectionSocket(local, remote));
  }
  server_->stop();
  thread_.join();
}

std::string TlsServer::URL(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<TlsServer::Hit> TlsServer::hits() const {
  std::lock_guard lock(mu_);
  return hits_;
}

}  // namespace plumtide::testsupport
