#include "support/local_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace korvane::testing {
namespace {

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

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
    default: return "Status";
  }
}

std::string head(int status, size_t length, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\nContent-Length: " +
         std::to_string(length) + "\r\nConnection: close\r\n" + extra + "\r\n";
}

std::optional<RecordedRequest> read_request(int fd) {
  std::string data;
  char buffer[4096];
  while (data.find("\r\n\r\n") == std::string::npos) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    data.append(buffer, static_cast<size_t>(got));
  }
  RecordedRequest request;
  size_t line_end = data.find("\r\n");
  std::string line = data.substr(0, line_end);
  size_t first = line.find(' ');
  size_t second = line.find(' ', first + 1);
  request.path = line.substr(first + 1, second - first - 1);
  size_t pos = line_end + 2;
  while (true) {
    size_t end = data.find("\r\n", pos);
    if (end == pos || end == std::string::npos) break;
    std::string header = data.substr(pos, end - pos);
    size_t colon = header.find(':');
    std::string value = header.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    request.headers[lower(header.substr(0, colon))] = value;
    pos = end + 2;
  }
  return request;
}

}  // namespace

LocalHttpServer::LocalHttpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("local HTTP server: cannot listen on 127.0.0.1");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LocalHttpServer::~LocalHttpServer() {
  stopping_ = true;
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) connection.join();
}

void LocalHttpServer::serve_file(const std::string& path, std::string body) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[path] = std::move(body);
}

void LocalHttpServer::script(const std::string& path, std::vector<ScriptedReply> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& queue = scripts_[path];
  for (ScriptedReply& reply : replies) queue.push_back(std::move(reply));
}

std::vector<RecordedRequest> LocalHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

size_t LocalHttpServer::count(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const RecordedRequest& request : requests_) n += request.path == path ? 1 : 0;
  return n;
}

void LocalHttpServer::accept_loop() {
  while (!stopping_) {
    pollfd entry{listen_fd_, POLLIN, 0};
    if (::poll(&entry, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    connections_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

void LocalHttpServer::handle(int fd) {
  std::optional<RecordedRequest> request = read_request(fd);
  if (!request) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(*request);
  }
  answer(fd, *request);
  ::shutdown(fd, SHUT_WR);
}

void LocalHttpServer::answer(int fd, const RecordedRequest& request) {
  std::optional<ScriptedReply> reply;
  std::optional<std::string> file;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto script = scripts_.find(request.path);
    if (script != scripts_.end() && !script->second.empty()) {
      reply = std::move(script->second.front());
      script->second.pop_front();
    }
    auto found = files_.find(request.path);
    if (found != files_.end()) file = found->second;
  }
  if (!reply) reply = ScriptedReply::file();
  switch (reply->kind) {
    case ScriptedReply::Kind::Redirect:
      send_all(fd, head(reply->status, 0, "Location: " + reply->location + "\r\n"));
      return;
    case ScriptedReply::Kind::Status: {
      size_t sent = reply->drop_after ? std::min(*reply->drop_after, reply->body.size()) : reply->body.size();
      send_all(fd, head(reply->status, reply->body.size()) + reply->body.substr(0, sent));
      return;
    }
    case ScriptedReply::Kind::File:
      if (!file) {
        send_all(fd, head(404, 9) + "not found");
        return;
      }
      send_file(fd, *file, request, *reply);
      return;
  }
}

void LocalHttpServer::send_file(int fd, const std::string& body, const RecordedRequest& request,
                                const ScriptedReply& reply) {
  const std::optional<size_t>& drop_after = reply.drop_after;
  size_t offset = 0;
  int status = 200;
  std::string extra;
  auto range = request.headers.find("range");
  if (range != request.headers.end() && range->second.starts_with("bytes=")) {
    offset = std::stoull(range->second.substr(6));
    if (offset >= body.size()) {
      send_all(fd, head(416, 0, "Content-Range: bytes */" + std::to_string(body.size()) + "\r\n"));
      return;
    }
    status = 206;
    extra = "Content-Range: bytes " + std::to_string(offset) + "-" + std::to_string(body.size() - 1) + "/" +
            std::to_string(body.size()) + "\r\n";
  }
  std::string_view rest(body);
  rest.remove_prefix(offset);
  if (!send_all(fd, head(status, rest.size(), extra))) return;
  if (reply.stall.count() > 0) std::this_thread::sleep_for(reply.stall);
  size_t limit = drop_after ? std::min(*drop_after, rest.size()) : rest.size();
  for (size_t done = 0; done < limit;) {
    size_t block = std::min<size_t>(65536, limit - done);
    if (!send_all(fd, rest.substr(done, block))) return;
    done += block;
    if (long delay = block_delay_ms_.load(); delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  }
}

}  // namespace korvane::testing
