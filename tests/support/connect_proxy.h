// An HTTP proxy on 127.0.0.1 that answers CONNECT as a company's proxy does: it opens a
// tunnel to the port asked for (on 127.0.0.1, whatever host is named, so a test hub can
// stand for any host) and relays bytes both ways. It speaks plain HTTP, or TLS with a
// certificate of its own (an https:// proxy). It records every request it receives with
// its headers, and can refuse the next tunnels with a status of its choice.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "support/local_http_server.h"
#include "support/loopback_listener.h"

namespace korvane::testing {

class ConnectProxy {
 public:
  explicit ConnectProxy(std::optional<TestCertificates> tls = std::nullopt);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string url() const {
    return std::string(listener_.tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(listener_.port());
  }
  // The next CONNECTs are answered with these statuses, in order, instead of a tunnel.
  void refuse_with(std::vector<int> statuses);
  std::vector<RecordedRequest> requests() const;
  size_t tunnels() const { return tunnels_.load(); }

 private:
  void handle(Stream& client);
  void relay(Stream& client, int server, const std::string& early);

  std::atomic<size_t> tunnels_{0};
  mutable std::mutex mutex_;
  std::deque<int> refusals_;
  std::vector<RecordedRequest> requests_;
  LoopbackListener listener_;  // last: its threads use the members above
};

}  // namespace korvane::testing
