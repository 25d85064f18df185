/*
 * Performs HTTP GETs with libcurl and follows redirects itself, one hop at a time. Each hop builds
 * a fresh easy handle, with headers, proxy and CA settings taken from a copy of the environment.
 * perform then drives the handle through a multi handle in slices, so cancellation and the
 * transfer floor can be checked between them. The header and write callbacks fill a per-hop
 * Exchange: they record the status and headers, hand the final status to the ResponseSink once,
 * discard redirect bodies and count the bytes received. After each hop, get checks cancellation, a
 * stall, a refused status, an aborted body and a client error in that order, then either follows
 * the Location or returns the status.
 */
#include "platform/http/http_get.h"

#include <curl/curl.h>

#include <array>
#include <limits>
#include <memory>
#include <mutex>

#include "platform/http/transfer_floor.h"

namespace korvane::http {
namespace {

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiFree {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using Multi = std::unique_ptr<CURLM, MultiFree>;
struct SlistFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// 300 and 304 are absent, so such a response goes to the sink as the final one.
bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Strips spaces and tabs at the front, and also CR and LF at the back, so "  text/html\r\n"
// becomes "text/html".
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// State of one hop: which response is being received and where its body goes.
struct Exchange {
  CURL* easy = nullptr;
  ResponseSink* sink = nullptr;
  Response response;
  // Reset at every status line, so only a Location of the current response makes it a redirect.
  bool has_location = false;
  bool discard_body = false;  // a redirect's body
  bool delivered = false;     // the sink has seen the final status
  // The sink answered false to on_status; get reports that as a Status error.
  bool refused = false;
  // The sink answered false to on_body; get reports Aborted rather than the write error libcurl
  // then returns.
  bool aborted = false;
  // When the connection was ready and the request about to go out; the floor's window
  // runs from then.
  std::optional<std::chrono::steady_clock::time_point> request_sent;
  // The cumulative count that the floor compares against its window.
  uint64_t received = 0;  // bytes of headers and bodies, redirects included
};

// Marks delivery before asking, so a refused status is never offered again by on_write or by get.
bool deliver(Exchange& exchange) {
  exchange.delivered = true;
  if (exchange.sink->on_status(exchange.response)) return true;
  exchange.refused = true;
  return false;
}

// libcurl calls this once per header line, line ending included; any return other than the line's
// size makes it stop the transfer with an error.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  exchange->received += line.size();
  // A status line starts a new response, whether an interim one, a redirect or the final one; the
  // code comes from the client, and the headers start empty.
  if (line.starts_with("HTTP/")) {
    long status = 0;
    curl_easy_getinfo(exchange->easy, CURLINFO_RESPONSE_CODE, &status);
    exchange->response = Response{static_cast<int>(status), {}};
    exchange->has_location = false;
  } else if (line == "\r\n" || line == "\n") {
    const int status = exchange->response.status;
    // No status yet: the end of a proxy's answer to CONNECT, not of the server's response.
    if (status < 200) return line.size();
    // A redirect status without a Location is treated as final and delivered.
    if (is_redirect_status(status) && exchange->has_location) {
      exchange->discard_body = true;
      return line.size();
    }
    if (!deliver(*exchange)) return 0;
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string name(trimmed(line.substr(0, colon)));
    for (char& c : name) c = ascii_lower(c);
    if (name == "location") exchange->has_location = true;
    exchange->response.headers.emplace_back(std::move(name), std::string(trimmed(line.substr(colon + 1))));
  }
  return line.size();
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  size_t length = size * count;
  exchange->received += length;
  // A redirect's body is read and counted but never reaches the sink.
  if (exchange->discard_body) return length;
  if (!exchange->delivered) {
    // A body without a header section cannot happen over HTTP/1.x; treat it as final.
    long status = 0;
    curl_easy_getinfo(exchange->easy, CURLINFO_RESPONSE_CODE, &status);
    exchange->response.status = static_cast<int>(status);
    if (!deliver(*exchange)) return 0;
  }
  // Returning 0 makes libcurl stop with a write error.
  if (!exchange->sink->on_body(std::string_view(data, length))) {
    exchange->aborted = true;
    return 0;
  }
  return length;
}

// libcurl's pre-request callback, called once the connection is ready and just before the request
// is sent.
int on_request_ready(void* user, char*, char*, int, int) {
  static_cast<Exchange*>(user)->request_sent = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

HttpError make_error(HttpError::Kind kind, int status, std::string message) {
  return HttpError{kind, status, std::move(message)};
}

// libcurl's error buffer holds the detailed text when it wrote one; otherwise the generic text for
// the code is used.
std::string curl_message(CURLcode code, const char* buffer) {
  if (buffer[0] != '\0') return buffer;
  return curl_easy_strerror(code);
}

// Whole seconds read as seconds, e.g. 30000 ms gives "30 s" and 1500 ms gives "1500 ms".
std::string duration_text(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// How an exchange ended: the client's own result, or cut short by us.
struct Outcome {
  enum class Kind { Done, Cancelled, Stalled };
  Kind kind = Kind::Done;
  CURLcode code = CURLE_OK;
  std::optional<TransferFloor> floor;  // Stalled: the floor that was missed
};

// Runs the exchange of `easy`, waiting in slices of kCancelPoll; in between asks
// `cancelled` (at most once a slice) and checks the floor rate.
Outcome perform(CURL* easy, Exchange& exchange, const GetOptions& options) {
  // Failing to create or add the multi handle reads as an out-of-memory client error, so
  // client_failure words it.
  Multi multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return {Outcome::Kind::Done, CURLE_OUT_OF_MEMORY};
  Outcome outcome{Outcome::Kind::Done, CURLE_OK};
  std::optional<TransferFloor> floor;
  auto next_question = std::chrono::steady_clock::now() + kCancelPoll;
  while (true) {
    int running = 0;
    // A failure of the multi handle itself has no finer code and is reported as a receive error.
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      outcome.code = CURLE_RECV_ERROR;
      break;
    }
    bool done = false;
    int left = 0;
    // Every queued message is drained; only the DONE of this handle ends the exchange.
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        outcome.code = message->data.result;
        done = true;
      }
    }
    if (done) break;
    if (running == 0) {  // ended without saying how: cannot happen, read as nothing received
      outcome.code = CURLE_GOT_NOTHING;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    // Created once, only after the request went out, so time spent connecting never counts against
    // the floor; a read_timeout of zero turns the floor off.
    if (!floor && exchange.request_sent && options.read_timeout.count() > 0) {
      floor.emplace(options.read_timeout, options.min_bytes_per_second, *exchange.request_sent);
    }
    if (floor && floor->stalled(now, exchange.received)) {
      outcome = {Outcome::Kind::Stalled, CURLE_OK, std::move(floor)};
      break;
    }
    // Asked at most once per kCancelPoll, however often the loop wakes.
    if (options.cancelled && now >= next_question) {
      if (options.cancelled()) {
        outcome.kind = Outcome::Kind::Cancelled;
        break;
      }
      // Taken after the callback returns, so a slow answer does not shorten the next slice.
      next_question = std::chrono::steady_clock::now() + kCancelPoll;
    }
    // Waits for socket activity or the end of the slice, which bounds how late a cancellation or
    // stall is noticed.
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kCancelPoll.count()), nullptr);
  }
  // Detached before the multi handle is destroyed; the easy handle stays with get, which still
  // reads info from it.
  curl_multi_remove_handle(multi.get(), easy);
  return outcome;
}

std::string stall_message(const TransferFloor& floor, const std::string& url) {
  const std::string window = duration_text(floor.window());
  // Zero bytes in the window reads as silence rather than a slow transfer.
  if (floor.last_window_bytes() == 0) return "no data from url (" + url + ") for " + window;
  return "the transfer from url (" + url + ") stalled: " + std::to_string(floor.last_window_bytes()) +
         " bytes in the last " + window + ", below the floor of " + std::to_string(floor.bytes_per_second()) +
         " bytes/s";
}

bool is_tls_failure(CURLcode code) {
  return code == CURLE_SSL_CONNECT_ERROR || code == CURLE_PEER_FAILED_VERIFICATION ||
         code == CURLE_SSL_CACERT_BADFILE || code == CURLE_SSL_CERTPROBLEM;
}

// What a TLS failure's message adds: which CA bundle verified the peer, or where to name
// the one a TLS-inspecting proxy needs.
std::string tls_advice(const std::optional<CaBundle>& bundle) {
  if (bundle) return " (the CA certificates come from " + bundle->variable + "=" + bundle->path + ")";
  return " (behind a proxy that inspects TLS, name its CA certificate file in SSL_CERT_FILE, REQUESTS_CA_BUNDLE or "
         "CURL_CA_BUNDLE)";
}

// "host:port" of the tunnel a CONNECT asked for.
std::string tunnel_target(const std::string& url) {
  // Falls back to the whole URL when no origin can be parsed.
  const std::optional<Origin> origin = url_origin(url);
  return origin ? origin->host + ":" + std::to_string(origin->port) : url;
}

// The failure of an exchange that ended with an error of the client.
HttpError client_failure(CURL* easy, CURLcode code, const char* error_buffer, const Exchange& exchange,
                         const std::string& current, const ProxySettings& proxy,
                         const std::optional<CaBundle>& bundle) {
  const int status = exchange.response.status;
  std::string message = curl_message(code, error_buffer);
  // After the status reached the sink, a client error concerns the body.
  if (exchange.delivered) {
    return make_error(HttpError::Kind::Body, status, "error reading the body of url (" + current + "): " + message);
  }
  long tunnel = 0;
  // The status the proxy gave to CONNECT; 300 or more means the tunnel was refused, and 407 gets a
  // hint about authentication.
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &tunnel);
  if (tunnel >= 300) {
    return make_error(HttpError::Kind::Proxy, static_cast<int>(tunnel),
                      "the proxy " + proxy_display(proxy.proxy) + " refused the tunnel to " + tunnel_target(current) +
                          " with HTTP status " + std::to_string(tunnel) +
                          (tunnel == 407 ? " (proxy authentication required)" : ""));
  }
  if (is_tls_failure(code)) message += tls_advice(bundle);
  if (!proxy.proxy.empty()) message += " (through the proxy " + proxy_display(proxy.proxy) + ")";
  return make_error(HttpError::Kind::Transport, status, "error sending request for url (" + current + "): " + message);
}

}  // namespace

// A linear scan where the last match wins; `name` must be lowercase, as stored names are.
std::optional<std::string_view> Response::header(std::string_view name) const {
  std::optional<std::string_view> found;
  for (const auto& [field, value] : headers) {
    if (field == name) found = value;
  }
  return found;
}

// Parses either delta-seconds or an HTTP date. For digits, seconds stop growing at int64 max / 10,
// so a long run of digits cannot overflow, e.g. "120" gives 120 s. A date is turned into the delay
// from `now`: a past date gives 0, and a fraction of a second is rounded up.
std::optional<std::chrono::seconds> retry_after_seconds(std::string_view value,
                                                        std::chrono::system_clock::time_point now) {
  value = trimmed(value);
  if (value.empty()) return std::nullopt;
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    constexpr int64_t kLongest = std::numeric_limits<int64_t>::max() / 10;
    int64_t seconds = 0;
    for (char c : value) seconds = seconds >= kLongest ? kLongest : seconds * 10 + (c - '0');
    return std::chrono::seconds(seconds);
  }
  const std::string text(value);
  const time_t when = curl_getdate(text.c_str(), nullptr);
  if (when < 0) return std::nullopt;
  const auto delay = std::chrono::system_clock::from_time_t(when) - now;
  return std::max(std::chrono::seconds(0), std::chrono::ceil<std::chrono::seconds>(delay));
}

ProxySettings proxy_settings(std::string_view url, const process::Environment& environment) {
  const std::optional<Origin> origin = url_origin(url);
  // A loopback host, or a URL without an origin, goes direct; "*" as no_proxy bypasses every
  // proxy.
  if (!origin || is_loopback_host(origin->host)) return {"", "*"};
  const auto set = [&environment](const std::string& name) -> std::optional<std::string> {
    const std::optional<std::string_view> value = environment.get(name);
    if (!value || value->empty()) return std::nullopt;
    return std::string(*value);
  };
  const std::string lower = origin->scheme + "_proxy";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  std::optional<std::string> proxy = set(lower);
  // For http only the lowercase http_proxy is read; HTTP_PROXY is never consulted. Other schemes
  // try lowercase, then uppercase, then all_proxy and ALL_PROXY.
  if (!proxy && lower != "http_proxy") proxy = set(upper);
  if (!proxy) proxy = set("all_proxy");
  if (!proxy) proxy = set("ALL_PROXY");
  std::optional<std::string> no_proxy = set("no_proxy");
  if (!no_proxy) no_proxy = set("NO_PROXY");
  return {proxy.value_or(""), no_proxy.value_or("")};
}

std::optional<CaBundle> ca_bundle(const process::Environment& environment) {
  // The first non-empty variable in this order wins.
  for (const char* variable : {"SSL_CERT_FILE", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"}) {
    const std::optional<std::string_view> value = environment.get(variable);
    if (value && !value->empty()) return CaBundle{variable, std::string(*value)};
  }
  return std::nullopt;
}

std::string proxy_display(std::string_view proxy) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  const std::string text(proxy);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_DEFAULT_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
                  CURLUE_OK) {
    return "(as configured)";
  }
  const auto part = [&url](CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(url.get(), which, &value, CURLU_DEFAULT_PORT) != CURLUE_OK || value == nullptr) return std::string();
    std::string copy(value);
    curl_free(value);
    return copy;
  };
  return part(CURLUPART_SCHEME) + "://" + part(CURLUPART_HOST) + ":" + part(CURLUPART_PORT);
}

// curl_global_init must run once before any handle is made; call_once ensures that across threads.
void initialize_library() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Checked on each hop, so a redirect to another origin, or to plain http outside an allowed
// loopback host, drops the header.
bool scoped_header_allowed(const ScopedHeader& scoped, std::string_view url) {
  std::optional<Origin> origin = url_origin(url);
  if (!origin || !(*origin == scoped.origin)) return false;
  if (origin->scheme == "https") return true;
  return scoped.allow_plain_loopback && is_loopback_host(origin->host);
}

std::expected<int, HttpError> get(std::string_view url, const GetOptions& options, ResponseSink& sink) {
  initialize_library();
  const std::optional<CaBundle> bundle = ca_bundle(options.environment);
  std::string current(url);
  // Each iteration is one request; a redirect continues with the next URL and a fresh handle.
  for (int hop = 0;; ++hop) {
    Easy easy(curl_easy_init());
    if (!easy) return std::unexpected(make_error(HttpError::Kind::Transport, 0, "could not create an HTTP handle"));
    Slist headers;
    for (const auto& [name, value] : options.headers) {
      std::string line = name + ": " + value;
      // Ownership passes through release, so the list always belongs to `headers`, which frees it
      // when the hop ends.
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    if (options.scoped_header && scoped_header_allowed(*options.scoped_header, current)) {
      std::string line = options.scoped_header->name + ": " + options.scoped_header->value;
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    // Must outlive the handle's transfer, since libcurl writes into it during perform.
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    Exchange exchange;
    exchange.easy = easy.get();
    exchange.sink = &sink;
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by the loop, so the proxy, scoped header and checks are redone for
    // each target.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which multithreaded programs need.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    // The headers above go to the server only, never in a request to the proxy.
    curl_easy_setopt(h, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
    // The proxy's CONNECT response headers are kept from on_header.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_request_ready);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &exchange);
    // Both set, so the client never looks the proxy up in the process environment (an
    // empty proxy is none).
    const ProxySettings proxy = proxy_settings(current, options.environment);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    if (bundle) {
      curl_easy_setopt(h, CURLOPT_CAINFO, bundle->path.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, bundle->path.c_str());
    }
    if (options.connect_timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    }
    const Outcome outcome = perform(h, exchange, options);
    const int status = exchange.response.status;
    // The order matters: a refusal or abort also ends in a libcurl error code, so those flags are
    // checked before outcome.code.
    if (outcome.kind == Outcome::Kind::Cancelled) {
      return std::unexpected(make_error(HttpError::Kind::Cancelled, status, "the request for url (" + current +
                                                                                ") was cancelled"));
    }
    if (outcome.kind == Outcome::Kind::Stalled) {
      // A stall after the status was delivered counts as a body failure, before it as a transport
      // one.
      HttpError error = make_error(exchange.delivered ? HttpError::Kind::Body : HttpError::Kind::Transport, status,
                                   stall_message(*outcome.floor, current));
      error.stalled = true;
      return std::unexpected(std::move(error));
    }
    if (exchange.refused) {
      HttpError error = make_error(HttpError::Kind::Status, status,
                                   "HTTP status " + std::to_string(status) + " for url (" + current + ")");
      if (const std::optional<std::string_view> asked = exchange.response.header("retry-after")) {
        error.retry_after = retry_after_seconds(*asked, std::chrono::system_clock::now());
      }
      return std::unexpected(std::move(error));
    }
    if (exchange.aborted) {
      return std::unexpected(make_error(HttpError::Kind::Aborted, status, "the body's receiver stopped the transfer"));
    }
    if (outcome.code != CURLE_OK) {
      return std::unexpected(
          client_failure(h, outcome.code, error_buffer.data(), exchange, current, proxy, bundle));
    }
    // REDIRECT_URL is the Location resolved against the current URL.
    if (exchange.discard_body) {
      char* next = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
      if (next == nullptr) {
        return std::unexpected(make_error(HttpError::Kind::Transport, status,
                                          "redirect without a usable location from url (" + current + ")"));
      }
      // With max_redirects 2, hops 0 and 1 follow their redirects and a third redirect fails, so
      // at most 2 are followed; 0 follows none.
      if (hop >= options.max_redirects) {
        return std::unexpected(make_error(HttpError::Kind::Transport, status,
                                          "too many redirects from url (" + std::string(url) + ")"));
      }
      current = next;
      continue;
    }
    // Covers a response whose status never reached the sink through the callbacks.
    if (!exchange.delivered && !deliver(exchange)) {
      return std::unexpected(make_error(HttpError::Kind::Status, status,
                                        "HTTP status " + std::to_string(status) + " for url (" + current + ")"));
    }
    // The final status, with its body already passed to the sink.
    return status;
  }
}

}  // namespace korvane::http
