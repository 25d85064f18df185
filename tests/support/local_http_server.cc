/*
 * Serves each connection's single request: read_request parses the head into a RecordedRequest,
 * handle logs it and calls answer, which pops the next scripted reply for the path or falls back
 * to the file reply, and writes a "Connection: close" response. File replies go through send_file,
 * which honours a "bytes=N" range and an optional stall. Every body goes out through send_body in
 * pieces, cut short by drop_after or by the listener stopping. The maps and the request log are
 * shared by all connection threads and the test thread, so each access holds mutex_; only the
 * block delay is read without it, as an atomic.
 */
#include "support/local_http_server.h"


#include <thread>

namespace korvane::testing {
namespace {

// ASCII-only lowercasing, so a header sent as "Range" or "RANGE" is found under "range".
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    // Any status not listed gets the generic phrase "Status"; clients only look at the number.
    default: return "Status";
  }
}

// The status line, an optional Content-Length, "Connection: close", then `extra`, then the blank
// line that ends the head. `extra` must be whole lines, each ending in \r\n. For example,
// head(404, 9) gives "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\n".
std::string head(int status, std::optional<size_t> length, const std::string& extra = "") {
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (length) text += "Content-Length: " + std::to_string(*length) + "\r\n";
  return text + "Connection: close\r\n" + extra + "\r\n";
}

// With unknown_length the head carries no Content-Length, so the client reads the body until the
// connection closes.
std::optional<size_t> announced(const ScriptedReply& reply, size_t length) {
  return reply.unknown_length ? std::nullopt : std::optional<size_t>(length);
}

}  // namespace

std::optional<RecordedRequest> read_request(Stream& stream, std::string* rest) {
  std::string data;
  char buffer[4096];
  size_t end_of_head = std::string::npos;
  // Keeps receiving until the blank line arrives, so a head split across several reads is
  // reassembled; a peer that closes or fails first yields nothing.
  while ((end_of_head = data.find("\r\n\r\n")) == std::string::npos) {
    ssize_t got = stream.receive(buffer, sizeof buffer);
    if (got <= 0) return std::nullopt;
    data.append(buffer, static_cast<size_t>(got));
  }
  // The +4 skips the "\r\n\r\n"; whatever followed the head in the same reads goes to `rest`.
  if (rest != nullptr) *rest = data.substr(end_of_head + 4);
  RecordedRequest request;
  size_t line_end = data.find("\r\n");
  std::string line = data.substr(0, line_end);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is substr(4, 2) = "/a".
  size_t first = line.find(' ');
  size_t second = line.find(' ', first + 1);
  request.method = line.substr(0, first);
  request.path = line.substr(first + 1, second - first - 1);
  size_t pos = line_end + 2;
  while (true) {
    size_t end = data.find("\r\n", pos);
    // An empty line (end == pos) ends the header section.
    if (end == pos || end == std::string::npos) break;
    std::string header = data.substr(pos, end - pos);
    size_t colon = header.find(':');
    // The value is what follows the first colon, with its leading spaces stripped and trailing
    // ones kept.
    std::string value = header.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Names are stored lowercased; a repeated header keeps only its last value.
    request.headers[lower(header.substr(0, colon))] = value;
    pos = end + 2;
  }
  return request;
}

// The lambda captures this, and connection threads can call handle as soon as the listener starts,
// which is why listener_ is built after the other members.
LocalHttpServer::LocalHttpServer(std::optional<TestCertificates> tls)
    : listener_(std::move(tls), [this](Stream& stream) { handle(stream); }) {}

// Destroying listener_ first stops accepting and joins every connection thread while the maps are
// still alive.
LocalHttpServer::~LocalHttpServer() = default;

void LocalHttpServer::serve_file(const std::string& path, std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A later call for the same path replaces the body.
  files_[path] = std::move(body);
}

void LocalHttpServer::script(const std::string& path, std::vector<ScriptedReply> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& queue = scripts_[path];
  // Appends to any queue already there, so several calls add up in order.
  for (ScriptedReply& reply : replies) queue.push_back(std::move(reply));
}

std::vector<RecordedRequest> LocalHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy taken under the lock, a snapshot while connections keep arriving.
  return requests_;
}

size_t LocalHttpServer::count(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  // The path must match exactly as sent, including any query string.
  for (const RecordedRequest& request : requests_) n += request.path == path ? 1 : 0;
  return n;
}

void LocalHttpServer::handle(Stream& stream) {
  std::optional<RecordedRequest> request = read_request(stream);
  // A connection that closes before a full head is neither recorded nor answered.
  if (!request) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded before answering, so count sees a request whose body is still being sent.
    requests_.push_back(*request);
  }
  answer(stream, *request);
  stream.finish_sending();
}

void LocalHttpServer::answer(Stream& stream, const RecordedRequest& request) {
  std::optional<ScriptedReply> reply;
  std::optional<std::string> file;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each request uses up at most one scripted reply. The file body is copied under the lock, so
    // a later serve_file does not change a body being sent.
    auto script = scripts_.find(request.path);
    if (script != scripts_.end() && !script->second.empty()) {
      reply = std::move(script->second.front());
      script->second.pop_front();
    }
    auto found = files_.find(request.path);
    if (found != files_.end()) file = found->second;
  }
  // Once a path's script is used up, or it has none, the file reply applies: the served file, or
  // 404.
  if (!reply) reply = ScriptedReply::file();
  switch (reply->kind) {
    case ScriptedReply::Kind::Redirect:
      // A redirect announces a zero length and sends no body; the reply's own headers follow
      // Location.
      stream.send_all(head(reply->status, 0, "Location: " + reply->location + "\r\n" + reply->headers));
      return;
    case ScriptedReply::Kind::Status:
      // The body is sent only if the head went out.
      if (stream.send_all(head(reply->status, announced(*reply, reply->body.size()), reply->headers))) {
        send_body(stream, reply->body, *reply);
      }
      return;
    case ScriptedReply::Kind::File:
      if (!file) {
        // "not found" is 9 bytes, matching the announced length.
        stream.send_all(head(404, 9) + "not found");
        return;
      }
      // The scripted reply's drop_after, stall, trickle and headers still apply to the file.
      send_file(stream, *file, request, *reply);
      return;
  }
}

void LocalHttpServer::send_file(Stream& stream, const std::string& body, const RecordedRequest& request,
                                const ScriptedReply& reply) {
  size_t offset = 0;
  int status = 200;
  std::string extra = reply.headers;
  auto range = request.headers.find("range");
  // Only the start of "bytes=N-" is read, and an end bound is ignored. For a 1000-byte file,
  // "bytes=100-" gives 206, "Content-Range: bytes 100-999/1000" and 900 bytes of body.
  if (range != request.headers.end() && range->second.starts_with("bytes=")) {
    offset = std::stoull(range->second.substr(6));
    if (offset >= body.size()) {
      stream.send_all(head(416, 0, "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n"));
      return;
    }
    status = 206;
    extra += "Content-Range: bytes " + std::to_string(offset) + "-" + std::to_string(body.size() - 1) + "/" +
             std::to_string(body.size()) + "\r\n";
  }
  std::string_view rest(body);
  rest.remove_prefix(offset);
  // The announced length is what remains after the offset, not the file size.
  if (!stream.send_all(head(status, announced(reply, rest.size()), extra))) return;
  // In slices, so that destroying the server does not wait the whole pause.
  for (auto paused = std::chrono::milliseconds(0); paused < reply.stall && !listener_.stopping(); paused += std::chrono::milliseconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Runs even when the stall ended because of stopping; send_body then returns before sending a
  // piece.
  send_body(stream, rest, reply);
}

bool LocalHttpServer::send_body(Stream& stream, std::string_view body, const ScriptedReply& reply) {
  // drop_after caps the bytes sent while the head already announced the full length. For a
  // 1000-byte file with drop_after 300, the head says 1000, 300 bytes go out, and the connection
  // then closes.
  const size_t limit = reply.drop_after ? std::min(*reply.drop_after, body.size()) : body.size();
  // Pieces are trickle_bytes long when trickling, else 64 KiB blocks.
  const size_t piece = reply.trickle_bytes > 0 ? reply.trickle_bytes : 65536;
  for (size_t done = 0; done < limit;) {
    // Checked before every piece, so a long body does not hold up the server's destruction.
    if (listener_.stopping()) return false;
    size_t block = std::min(piece, limit - done);
    if (!stream.send_all(body.substr(done, block))) return false;
    done += block;
    // The trickle pause follows every piece, the last included. The block delay applies only when
    // not trickling and is reread per block, so set_block_delay takes effect mid-body.
    if (reply.trickle_bytes > 0) {
      std::this_thread::sleep_for(reply.trickle_pause);
    } else if (long delay = block_delay_ms_.load(); delay > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
  }
  return true;
}

}  // namespace korvane::testing
