#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace korvane::testing {
namespace {

// The host is always loopback; -1 means either the socket or the connect failed, and the socket is
// closed in the second case.
int connect_to_loopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// The port of a "host:port" target.
std::optional<uint16_t> target_port(const std::string& target) {
  // The last colon splits off the port, whatever the host part holds.
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  try {
    return static_cast<uint16_t>(std::stoul(target.substr(colon + 1)));
  } catch (...) {
    // An empty or non-numeric port makes stoul throw, which is reported as no port.
    return std::nullopt;
  }
}

bool send_all(int fd, std::string_view bytes) {
  Stream stream(fd, nullptr);
  return stream.send_all(bytes);
}

}  // namespace

ConnectProxy::ConnectProxy(std::optional<TestCertificates> tls)
    : listener_(std::move(tls), [this](Stream& client) { handle(client); }) {}

ConnectProxy::~ConnectProxy() = default;

void ConnectProxy::refuse_with(std::vector<int> statuses) {
  std::lock_guard lock(mutex_);
  // Statuses are appended, so repeated calls queue up in the order given.
  refusals_.insert(refusals_.end(), statuses.begin(), statuses.end());
}

std::vector<RecordedRequest> ConnectProxy::requests() const {
  std::lock_guard lock(mutex_);
  // A copy is returned under the lock, so a test can read it while handlers are still running.
  return requests_;
}

void ConnectProxy::handle(Stream& client) {
  // Bytes read_request took in beyond the request head land here; relay sends them to the server
  // first so none are lost.
  std::string early;
  std::optional<RecordedRequest> request = read_request(client, &early);
  if (!request) return;
  std::optional<int> refusal;
  {
    std::lock_guard lock(mutex_);
    // Refused requests are recorded too, and popping under the same lock gives each concurrent
    // handler a distinct queued status.
    requests_.push_back(*request);
    if (!refusals_.empty()) {
      refusal = refusals_.front();
      refusals_.pop_front();
    }
  }
  const std::optional<uint16_t> port = target_port(request->path);
  // A queued refusal wins; otherwise a method other than CONNECT or a target without a port is
  // answered with 405.
  if (!refusal && (request->method != "CONNECT" || !port)) refusal = 405;
  const int server = refusal ? -1 : connect_to_loopback(*port);
  if (!refusal && server < 0) refusal = 502;
  if (refusal) {
    // Only a 407 carries a challenge header, so a client can answer it with credentials.
    const std::string extra = *refusal == 407 ? "Proxy-Authenticate: Basic realm=\"korvane tests\"\r\n" : "";
    client.send_all("HTTP/1.1 " + std::to_string(*refusal) + " Refused\r\n" + extra +
                    "Content-Length: 0\r\nConnection: close\r\n\r\n");
    client.finish_sending();
    return;
  }
  // Counts only tunnels that got past every refusal.
  ++tunnels_;
  // The server socket is closed whether or not the 200 could be sent.
  if (client.send_all("HTTP/1.1 200 Connection established\r\n\r\n")) relay(client, server, early);
  ::close(server);
}

void ConnectProxy::relay(Stream& client, int server, const std::string& early) {
  if (!early.empty() && !send_all(server, early)) return;
  bool client_open = true;
  bool server_open = true;
  char buffer[65536];
  while ((client_open || server_open) && !listener_.stopping()) {
    pollfd ends[2] = {{client.fd(), static_cast<short>(client_open ? POLLIN : 0), 0},
                      {server, static_cast<short>(server_open ? POLLIN : 0), 0}};
    // Bytes the TLS layer already holds do not make the socket readable.
    const int waited = ::poll(ends, 2, client_open && client.has_buffered() ? 0 : 50);
    if (waited < 0 && errno != EINTR) return;
    if (client_open && (client.has_buffered() || (ends[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)) {
      const ssize_t got = client.receive(buffer, sizeof buffer);
      if (got <= 0) {
        // Client end-of-stream shuts down only the server's write side, so the server can still
        // send its reply back.
        client_open = false;
        ::shutdown(server, SHUT_WR);
      } else if (!send_all(server, std::string_view(buffer, static_cast<size_t>(got)))) {
        return;
      }
    }
    if (server_open && (ends[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
      // An interrupted recv retries the whole loop iteration.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        server_open = false;
        // Once the server stops sending, the client's sending side is finished the same way.
        client.finish_sending();
      } else if (!client.send_all(std::string_view(buffer, static_cast<size_t>(got)))) {
        return;
      }
    }
  }
}

}  // namespace korvane::testing
