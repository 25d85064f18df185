#include "platform/http/http_get.h"

#include <curl/curl.h>

#include <array>
#include <limits>
#include <memory>
#include <mutex>

namespace korvane::http {
namespace {

// The read time-out as the client's low-speed window: whole seconds, rounded up, and no
// more than the client can turn back into milliseconds (it multiplies by 1000).
long low_speed_seconds(std::chrono::milliseconds read_timeout) {
  const auto ms = read_timeout.count();
  const auto seconds = ms / 1000 + (ms % 1000 != 0 ? 1 : 0);
  constexpr long kLongest = std::numeric_limits<long>::max() / 1000;
  return seconds > kLongest ? kLongest : static_cast<long>(seconds);
}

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
using Easy = std::unique_ptr<CURL, EasyFree>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

// State of one hop: which response is being received and where its body goes.
struct Exchange {
  CURL* easy = nullptr;
  ResponseSink* sink = nullptr;
  long status = 0;
  bool has_location = false;
  bool discard_body = false;  // a redirect's body
  bool delivered = false;     // the sink has seen the final status
  bool refused = false;
  bool aborted = false;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    exchange->status = 0;
    exchange->has_location = false;
    curl_easy_getinfo(exchange->easy, CURLINFO_RESPONSE_CODE, &exchange->status);
  } else if (starts_with_ignoring_case(line, "location:")) {
    exchange->has_location = true;
  } else if (line == "\r\n" || line == "\n") {
    if (exchange->status >= 100 && exchange->status < 200) return line.size();
    if (is_redirect_status(exchange->status) && exchange->has_location) {
      exchange->discard_body = true;
      return line.size();
    }
    exchange->delivered = true;
    if (!exchange->sink->on_status(static_cast<int>(exchange->status))) {
      exchange->refused = true;
      return 0;
    }
  }
  return line.size();
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  size_t length = size * count;
  if (exchange->discard_body) return length;
  if (!exchange->delivered) {
    // A body without a header section cannot happen over HTTP/1.x; treat it as final.
    exchange->delivered = true;
    curl_easy_getinfo(exchange->easy, CURLINFO_RESPONSE_CODE, &exchange->status);
    if (!exchange->sink->on_status(static_cast<int>(exchange->status))) {
      exchange->refused = true;
      return 0;
    }
  }
  if (!exchange->sink->on_body(std::string_view(data, length))) {
    exchange->aborted = true;
    return 0;
  }
  return length;
}

HttpError make_error(HttpError::Kind kind, int status, std::string message) {
  return HttpError{kind, status, std::move(message)};
}

std::string curl_message(CURLcode code, const char* buffer) {
  if (buffer[0] != '\0') return buffer;
  return curl_easy_strerror(code);
}

// Runs the exchange of `easy`, waiting in slices of kCancelPoll and asking `cancelled`
// (at most once a slice) in between; nothing when it was cancelled.
std::optional<CURLcode> perform_unless_cancelled(CURL* easy, const std::function<bool()>& cancelled) {
  Multi multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  std::optional<CURLcode> result;
  auto next_question = std::chrono::steady_clock::now() + kCancelPoll;
  while (true) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
    }
    if (result) break;
    if (running == 0) {  // ended without saying how: cannot happen, read as nothing received
      result = CURLE_GOT_NOTHING;
      break;
    }
    if (std::chrono::steady_clock::now() >= next_question) {
      if (cancelled()) break;
      next_question = std::chrono::steady_clock::now() + kCancelPoll;
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(kCancelPoll.count()), nullptr);
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

}  // namespace

ProxySettings proxy_settings(std::string_view url, const process::Environment& environment) {
  const std::optional<Origin> origin = url_origin(url);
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
  if (!proxy && lower != "http_proxy") proxy = set(upper);
  if (!proxy) proxy = set("all_proxy");
  if (!proxy) proxy = set("ALL_PROXY");
  std::optional<std::string> no_proxy = set("no_proxy");
  if (!no_proxy) no_proxy = set("NO_PROXY");
  return {proxy.value_or(""), no_proxy.value_or("")};
}

void initialize_library() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool scoped_header_allowed(const ScopedHeader& scoped, std::string_view url) {
  std::optional<Origin> origin = url_origin(url);
  if (!origin || !(*origin == scoped.origin)) return false;
  if (origin->scheme == "https") return true;
  return scoped.allow_plain_loopback && is_loopback_host(origin->host);
}

std::expected<int, HttpError> get(std::string_view url, const GetOptions& options, ResponseSink& sink) {
  initialize_library();
  std::string current(url);
  for (int hop = 0;; ++hop) {
    Easy easy(curl_easy_init());
    if (!easy) return std::unexpected(make_error(HttpError::Kind::Transport, 0, "could not create an HTTP handle"));
    Slist headers;
    for (const auto& [name, value] : options.headers) {
      std::string line = name + ": " + value;
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    if (options.scoped_header && scoped_header_allowed(*options.scoped_header, current)) {
      std::string line = options.scoped_header->name + ": " + options.scoped_header->value;
      headers.reset(curl_slist_append(headers.release(), line.c_str()));
    }
    std::array<char, CURL_ERROR_SIZE> error_buffer{};
    Exchange exchange;
    exchange.easy = easy.get();
    exchange.sink = &sink;
    CURL* h = easy.get();
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer.data());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    // Both set, so the client never looks the proxy up in the process environment (an
    // empty proxy is none).
    const ProxySettings proxy = proxy_settings(current, options.environment);
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, proxy.no_proxy.c_str());
    if (options.connect_timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    }
    if (options.read_timeout.count() > 0) {
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, low_speed_seconds(options.read_timeout));
    }
    std::optional<CURLcode> performed =
        options.cancelled ? perform_unless_cancelled(h, options.cancelled) : curl_easy_perform(h);
    int status = static_cast<int>(exchange.status);
    if (!performed) {
      return std::unexpected(make_error(HttpError::Kind::Cancelled, status, "the request for url (" + current +
                                                                                ") was cancelled"));
    }
    const CURLcode code = *performed;
    if (exchange.refused) {
      return std::unexpected(make_error(HttpError::Kind::Status, status,
                                        "HTTP status " + std::to_string(status) + " for url (" + current + ")"));
    }
    if (exchange.aborted) {
      return std::unexpected(make_error(HttpError::Kind::Aborted, status, "the body's receiver stopped the transfer"));
    }
    if (code != CURLE_OK) {
      std::string message = curl_message(code, error_buffer.data());
      if (exchange.delivered) {
        return std::unexpected(make_error(HttpError::Kind::Body, status,
                                          "error reading the body of url (" + current + "): " + message));
      }
      return std::unexpected(make_error(HttpError::Kind::Transport, status,
                                        "error sending request for url (" + current + "): " + message));
    }
    if (exchange.discard_body) {
      char* next = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
      if (next == nullptr) {
        return std::unexpected(make_error(HttpError::Kind::Transport, status,
                                          "redirect without a usable location from url (" + current + ")"));
      }
      if (hop >= options.max_redirects) {
        return std::unexpected(make_error(HttpError::Kind::Transport, status,
                                          "too many redirects from url (" + std::string(url) + ")"));
      }
      current = next;
      continue;
    }
    if (!exchange.delivered) {
      exchange.delivered = true;
      if (!sink.on_status(status)) {
        return std::unexpected(make_error(HttpError::Kind::Status, status,
                                          "HTTP status " + std::to_string(status) + " for url (" + current + ")"));
      }
    }
    return status;
  }
}

}  // namespace korvane::http
