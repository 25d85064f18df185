// HTTP GET with a streamed body. Redirects are followed one hop at a time, so the
// headers of every hop are chosen afresh: a credential header goes only to the origin it
// belongs to, only over https (plain http only to a loopback host, when allowed), and is
// dropped on a redirect to any other origin or to plain http; it never goes to a proxy.
// No header value is ever written into an error text. A transfer that falls below a floor
// rate for a whole read time-out has stalled. The client never reads the process
// environment: its proxy and CA settings come from a copy the caller gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/url_origin.h"
#include "platform/process/environment.h"

namespace korvane::http {

struct ScopedHeader {
  std::string name;
  std::string value;
  Origin origin;
  bool allow_plain_loopback = false;  // for tests against a local server
};

struct GetOptions {
  std::chrono::milliseconds connect_timeout{10000};  // zero: the client's default
  // The window of the floor rate: once the request is out, every stretch this long must
  // bring at least min_bytes_per_second x read_timeout bytes (and at least one byte) or
  // the transfer has stalled. Zero: no limit.
  std::chrono::milliseconds read_timeout{60000};
  uint64_t min_bytes_per_second = 0;  // zero: only silence for a whole window stalls
  int max_redirects = 3;
  std::vector<std::pair<std::string, std::string>> headers;  // sent to every hop
  std::optional<ScopedHeader> scoped_header;
  // Asked on the calling thread about every kCancelPoll while the exchange waits (to
  // connect, for an answer, for more of the body); once it answers true the exchange ends
  // with Cancelled. None: the exchange runs to its end or its time-outs.
  std::function<bool()> cancelled;
  // Where the proxy and CA settings come from (proxy_settings, ca_bundle); the empty one
  // names neither.
  process::Environment environment;
};

// The proxy of a request for `url`, read from `environment` as the HTTP client reads the
// process's own variables: "<scheme>_proxy", then (except for http, whose upper-case name
// is not trusted) "<SCHEME>_PROXY", then all_proxy, then ALL_PROXY; an empty value counts
// as unset. `no_proxy` is no_proxy, else NO_PROXY: the hosts that go direct. A loopback
// host never goes through a proxy.
struct ProxySettings {
  std::string proxy;     // empty: none
  std::string no_proxy;  // the client's list ("*": every host)
  friend bool operator==(const ProxySettings&, const ProxySettings&) = default;
};
ProxySettings proxy_settings(std::string_view url, const process::Environment& environment);

// The file of CA certificates that verifies TLS peers (the hub, and an https proxy) in
// place of the system's: the first of SSL_CERT_FILE, REQUESTS_CA_BUNDLE and
// CURL_CA_BUNDLE that is set and not empty. What a TLS-inspecting proxy needs.
struct CaBundle {
  std::string variable;
  std::string path;
  friend bool operator==(const CaBundle&, const CaBundle&) = default;
};
std::optional<CaBundle> ca_bundle(const process::Environment& environment);

// A proxy as an error text may name it: scheme, host and port, never its credentials.
std::string proxy_display(std::string_view proxy);

inline constexpr std::chrono::milliseconds kCancelPoll{50};

// Starts the HTTP client in this process, as the first request would (idempotent); its TLS
// set-up reads the environment then, so a host whose threads change the environment
// calls it where nothing else can change it meanwhile.
void initialize_library();

// Whether `scoped` may be sent with a request for `url`.
bool scoped_header_allowed(const ScopedHeader& scoped, std::string_view url);

struct HttpError {
  enum class Kind {
    Transport,  // no final status arrived: resolution, connection, TLS, time-out, redirects
    Proxy,      // the proxy refused the tunnel to the host; `status` is the proxy's
    Status,     // the sink refused the final status
    Body,       // the body broke off after the status was accepted
    Aborted,    // the sink refused a block of the body
    Cancelled,  // the caller's `cancelled` answered true
  };
  Kind kind = Kind::Transport;
  int status = 0;  // the final status, when one arrived
  std::string message;
  bool stalled = false;  // Transport or Body: the transfer fell below the floor rate
  // Status: how long the server asked to wait before another try ("Retry-After").
  std::optional<std::chrono::seconds> retry_after;
};

// The final response's status and header fields.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in order
  // The last field named `name` (lower case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// The seconds a "Retry-After" value asks for (delay seconds, or an HTTP date less `now`,
// never below zero); none when it is neither.
std::optional<std::chrono::seconds> retry_after_seconds(std::string_view value,
                                                        std::chrono::system_clock::time_point now);

// Receives the final response (never the bodies of redirects).
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Called once with the final response before any block; false refuses it.
  virtual bool on_status(const Response& response) = 0;
  // Called with each block of the body; false aborts the exchange.
  virtual bool on_body(std::string_view block) = 0;
};

// Returns the final status once its whole body has been handed to the sink.
std::expected<int, HttpError> get(std::string_view url, const GetOptions& options, ResponseSink& sink);

}  // namespace korvane::http
