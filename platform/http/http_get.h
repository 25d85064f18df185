// HTTP GET with a streamed body. Redirects are followed one hop at a time, so the
// headers of every hop are chosen afresh: a credential header goes only to the origin it
// belongs to, only over https (plain http only to a loopback host, when allowed), and is
// dropped on a redirect to any other origin or to plain http. No header value is ever
// written into an error text. The client never reads the process environment: its proxy
// settings come from a copy the caller gives.
#pragma once

#include <chrono>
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
  std::chrono::milliseconds read_timeout{60000};     // longest stall while receiving; zero: none
  int max_redirects = 3;
  std::vector<std::pair<std::string, std::string>> headers;  // sent to every hop
  std::optional<ScopedHeader> scoped_header;
  // Asked on the calling thread about every kCancelPoll while the exchange waits (to
  // connect, for an answer, for more of the body); once it answers true the exchange ends
  // with Cancelled. None: the exchange runs to its end or its time-outs.
  std::function<bool()> cancelled;
  // Where the proxy settings come from (proxy_settings); the empty one names no proxy.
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
    Status,     // the sink refused the final status
    Body,       // the body broke off after the status was accepted
    Aborted,    // the sink refused a block of the body
    Cancelled,  // the caller's `cancelled` answered true
  };
  Kind kind = Kind::Transport;
  int status = 0;  // the final status, when one arrived
  std::string message;
};

// Receives the final response (never the bodies of redirects).
class ResponseSink {
 public:
  virtual ~ResponseSink() = default;
  // Called once with the final status before any block; false refuses the response.
  virtual bool on_status(int status) = 0;
  // Called with each block of the body; false aborts the exchange.
  virtual bool on_body(std::string_view block) = 0;
};

// Returns the final status once its whole body has been handed to the sink.
std::expected<int, HttpError> get(std::string_view url, const GetOptions& options, ResponseSink& sink);

}  // namespace korvane::http
