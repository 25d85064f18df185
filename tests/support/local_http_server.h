// A small HTTP/1.1 server on 127.0.0.1 for download tests: serves files with "Range"
// support, plays scripted answers (statuses, redirects, bodies cut off mid-way), records
// every request with its headers, and can pace bodies so that concurrent clients overlap.
// One request per connection; every connection has its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvane::testing {

struct ScriptedReply {
  enum class Kind { Status, File, Redirect };
  Kind kind = Kind::Status;
  int status = 200;
  std::string body;       // Status: the body sent
  std::string location;   // Redirect: the Location header (status 302 unless given)
  // Close the connection after this many body bytes, having announced the full length.
  std::optional<size_t> drop_after;
  // File: pause this long between the header section and the body.
  std::chrono::milliseconds stall{0};

  static ScriptedReply status_only(int status) { return {Kind::Status, status, "error " + std::to_string(status)}; }
  static ScriptedReply body_of(std::string body) { return {Kind::Status, 200, std::move(body)}; }
  static ScriptedReply file() { return {Kind::File}; }
  static ScriptedReply file_cut_after(size_t bytes) { return {Kind::File, 200, {}, {}, bytes}; }
  static ScriptedReply file_stalled(std::chrono::milliseconds pause) {
    ScriptedReply reply{Kind::File};
    reply.stall = pause;
    return reply;
  }
  static ScriptedReply redirect_to(std::string location, int status = 302) {
    return {Kind::Redirect, status, {}, std::move(location)};
  }
};

struct RecordedRequest {
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

class LocalHttpServer {
 public:
  LocalHttpServer();
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // GET `path` answers with the file (200, or 206/416 for a "Range" request).
  void serve_file(const std::string& path, std::string body);
  // Answers used in order for `path` before the file (or 404) takes over.
  void script(const std::string& path, std::vector<ScriptedReply> replies);
  // Sleep between the 64 KiB blocks of every file body.
  void set_block_delay(std::chrono::milliseconds delay) { block_delay_ms_ = delay.count(); }

  std::vector<RecordedRequest> requests() const;
  size_t count(const std::string& path) const;

 private:
  void accept_loop();
  void handle(int fd);
  void answer(int fd, const RecordedRequest& request);
  void send_file(int fd, const std::string& body, const RecordedRequest& request, const ScriptedReply& reply);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<long> block_delay_ms_{0};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::deque<ScriptedReply>> scripts_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace korvane::testing
