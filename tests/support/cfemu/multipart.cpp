/*
 * Runs a multipart body through cpp-httplib by posting it to a server in the same process and
 * collecting the parts its content reader delivers. Parse sends a fresh id in the X-Parse-Id
 * header, the handler stores the parts under that id before the answer goes out, and Parse takes
 * them from the map once the answer is back. Server and calling threads share the map, so mu_
 * guards it.
 */
#include "support/cfemu/multipart.h"

#include <httplib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "support/harnessthreads/harness_threads.h"

namespace plumtide::cfemu {

namespace {

class ParserServer {
 public:
  ParserServer() {
    server_.Post("/parse", [this](const httplib::Request& req, httplib::Response& res,
                                  const httplib::ContentReader& reader) {
      testsupport::MarkHarnessThread("cfemu-parts");
      std::vector<FormPart> parts;
      // The first callback opens a part and the second appends to the newest one, because a part's
      // data may arrive in several pieces.
      bool ok = req.is_multipart_form_data() &&
                reader(
                    [&](const httplib::MultipartFormData& head) {
                      FormPart p;
                      p.name = head.name;
                      p.filename = head.filename;
                      p.content_type = head.content_type;
                      parts.push_back(std::move(p));
                      return true;
                    },
                    [&](const char* data, size_t len) {
                      if (parts.empty()) return false;
                      parts.back().data.append(data, len);
                      return true;
                    });
      std::lock_guard lock(mu_);
      results_[req.get_header_value("X-Parse-Id")] = ok ? std::move(parts) : std::vector<FormPart>{};
      res.status = ok ? 204 : 400;
    });
    // Binding before the thread starts fixes port_ early; the wait below then holds the
    // constructor until the server is running.
    port_ = server_.bind_to_any_port("127.0.0.1");
    std::thread([this] {
      testsupport::MarkHarnessThread("cfemu-parts");
      server_.listen_after_bind();
    }).detach();
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  Expected<std::vector<FormPart>> Parse(const std::string& content_type, const std::string& body) {
    std::string id = std::to_string(next_id_++);
    httplib::Client client("127.0.0.1", port_);
    auto res = client.Post("/parse", {{"X-Parse-Id", id}}, body, content_type.c_str());
    // Taken only after Post returns: the handler locks the same mutex, so holding it across the
    // request would deadlock.
    std::lock_guard lock(mu_);
    auto it = results_.find(id);
    std::vector<FormPart> parts;
    if (it != results_.end()) {
      parts = std::move(it->second);
      results_.erase(it);
    }
    if (!res || res->status != 204) return Fail("emulator: cpp-httplib refused the multipart body");
    return parts;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::atomic<int> next_id_{0};
  std::mutex mu_;
  std::map<std::string, std::vector<FormPart>> results_;
};

}  // namespace

Expected<std::vector<FormPart>> ParseMultipartWithHttplib(const std::string& content_type,
                                                          const std::string& body) {
  static ParserServer* server = new ParserServer;  // lives until the process ends
  return server->Parse(content_type, body);
}

}  // namespace plumtide::cfemu
