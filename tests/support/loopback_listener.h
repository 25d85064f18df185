// The listening side of the local test servers: a socket on 127.0.0.1 (port chosen by the
// system) whose every connection gets a thread of its own that runs the handler over a
// plain or TLS stream. Destroying it stops accepting and joins every connection thread, so
// an owner declares it last, after what its handler uses.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/test_tls.h"

namespace korvane::testing {

class LoopbackListener {
 public:
  using Handler = std::function<void(Stream&)>;
  // Plain TCP, or TLS with the server certificate of `tls`.
  LoopbackListener(std::optional<TestCertificates> tls, Handler handler);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  uint16_t port() const { return port_; }
  bool tls() const { return tls_ != nullptr; }
  // True once destruction began: long answers stop early.
  bool stopping() const { return stopping_.load(); }

 private:
  void accept_loop();

  std::unique_ptr<TlsServer> tls_;
  Handler handler_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace korvane::testing
