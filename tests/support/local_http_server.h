// A small HTTP/1.1 server on 127.0.0.1 for download tests, over plain TCP or TLS: serves
// files with "Range" support, plays scripted answers (statuses, redirects, bodies cut off
// mid-way, trickled, without a length, with headers of their own), records every request
// with its headers, and can pace bodies so that concurrent clients overlap. One request
// per connection; every connection has its own thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_listener.h"
#include "support/test_tls.h"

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
  // Header lines of its own, each "Name: value\r\n".
  std::string headers;
  // No Content-Length: the body ends when the connection closes.
  bool unknown_length = false;
  // Send the body `trickle_bytes` at a time with `trickle_pause` after each piece.
  size_t trickle_bytes = 0;
  std::chrono::milliseconds trickle_pause{0};

  static ScriptedReply status_only(int status) { return {Kind::Status, status, "error " + std::to_string(status)}; }
  static ScriptedReply body_of(std::string body) { return {Kind::Status, 200, std::move(body)}; }
  static ScriptedReply file() { return {Kind::File}; }
  static ScriptedReply file_cut_after(size_t bytes) { return {Kind::File, 200, {}, {}, bytes}; }
  static ScriptedReply file_stalled(std::chrono::milliseconds pause) {
    ScriptedReply reply{Kind::File};
    reply.stall = pause;
    return reply;
  }
  static ScriptedReply file_trickled(size_t bytes, std::chrono::milliseconds pause) {
    ScriptedReply reply{Kind::File};
    reply.trickle_bytes = bytes;
    reply.trickle_pause = pause;
    return reply;
  }
  static ScriptedReply redirect_to(std::string location, int status = 302) {
    return {Kind::Redirect, status, {}, std::move(location)};
  }
};

struct RecordedRequest {
  std::string method;
  std::string path;  // the request target as sent (a proxy sees "host:port" or an absolute URL)
  std::map<std::string, std::string> headers;  // names in lower case
  bool has(const std::string& name) const { return headers.count(name) != 0; }
};

// Reads one request's head from `stream`; what came after the head is left in `rest`.
std::optional<RecordedRequest> read_request(Stream& stream, std::string* rest = nullptr);

class LocalHttpServer {
 public:
  // Plain HTTP, or HTTPS with the server certificate of `tls`.
  explicit LocalHttpServer(std::optional<TestCertificates> tls = std::nullopt);
  ~LocalHttpServer();
  LocalHttpServer(const LocalHttpServer&) = delete;
  LocalHttpServer& operator=(const LocalHttpServer&) = delete;

  uint16_t port() const { return listener_.port(); }
  std::string base_url() const { return url_as("127.0.0.1"); }
  // The base URL under another host name (one a proxy resolves to this server).
  std::string url_as(const std::string& host) const {
    return std::string(listener_.tls() ? "https" : "http") + "://" + host + ":" + std::to_string(port());
  }

  // GET `path` answers with the file (200, or 206/416 for a "Range" request).
  void serve_file(const std::string& path, std::string body);
  // Answers used in order for `path` before the file (or 404) takes over.
  void script(const std::string& path, std::vector<ScriptedReply> replies);
  // Sleep between the 64 KiB blocks of every file body.
  void set_block_delay(std::chrono::milliseconds delay) { block_delay_ms_ = delay.count(); }

  std::vector<RecordedRequest> requests() const;
  size_t count(const std::string& path) const;

 private:
  void handle(Stream& stream);
  void answer(Stream& stream, const RecordedRequest& request);
  void send_file(Stream& stream, const std::string& body, const RecordedRequest& request, const ScriptedReply& reply);
  bool send_body(Stream& stream, std::string_view body, const ScriptedReply& reply);

  std::atomic<long> block_delay_ms_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::deque<ScriptedReply>> scripts_;
  std::vector<RecordedRequest> requests_;
  LoopbackListener listener_;  // last: its threads use the members above
};

}  // namespace korvane::testing
