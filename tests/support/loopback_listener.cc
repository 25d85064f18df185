/*
 * Opens a listening socket on a system-chosen loopback port and starts one acceptor thread. The
 * acceptor polls in 50 ms slices so it notices stopping_, and gives each accepted descriptor a
 * thread that wraps it in a plain or TLS stream and runs the handler. The destructor sets
 * stopping_, joins the acceptor, closes the socket, then joins every connection thread; each
 * connection thread closes its own descriptor.
 */
#include "support/loopback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace korvane::testing {

LoopbackListener::LoopbackListener(std::optional<TestCertificates> tls, Handler handler)
    : handler_(std::move(handler)) {
  if (tls) tls_ = std::make_unique<TlsServer>(*tls);
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port was left zeroed, so the system picks one and getsockname reads it back. A failure
  // throws before the acceptor starts.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("local test server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackListener::~LoopbackListener() {
  // Set first, so the acceptor and long answers polling stopping() both wind down.
  stopping_ = true;
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // The acceptor is already joined, so no thread can be added after this swap.
    connections.swap(connections_);
  }
  for (std::thread& connection : connections) connection.join();
}

void LoopbackListener::accept_loop() {
  while (!stopping_) {
    pollfd entry{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long the destructor waits for this loop.
    if (::poll(&entry, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] {
      // A failed TLS accept gives no stream, so the handler is skipped but the descriptor is still
      // closed. The stream is reset before close, so it never holds a closed descriptor.
      std::unique_ptr<Stream> stream = tls_ ? tls_->accept(fd) : std::make_unique<Stream>(fd, nullptr);
      if (stream) handler_(*stream);
      stream.reset();
      ::close(fd);
    });
  }
}

}  // namespace korvane::testing
