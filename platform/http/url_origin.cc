/*
 * Parses a URL with libcurl's URL API and reduces it to a lower-cased scheme and host and a
 * numeric port, refusing anything but http and https. It also tests a host text for loopback. The
 * parse handle is held by a unique_ptr with UrlFree, so every early return releases it.
 */
#include "platform/http/url_origin.h"

#include <curl/curl.h>

#include <memory>

namespace korvane::http {
namespace {

struct UrlFree {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

// Copies one part out of curl's allocation and frees that allocation; a failed lookup and a null
// text both give none, and the caller treats either like a failed parse.
std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string value(text);
  curl_free(text);
  return value;
}

std::string ascii_lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::optional<Origin> url_origin(std::string_view text) {
  std::unique_ptr<CURLU, UrlFree> url(curl_url());
  if (!url) return std::nullopt;
  std::string owned(text);
  if (curl_url_set(url.get(), CURLUPART_URL, owned.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::optional<std::string> scheme = url_part(url.get(), CURLUPART_SCHEME, 0);
  std::optional<std::string> host = url_part(url.get(), CURLUPART_HOST, 0);
  std::optional<std::string> port = url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  Origin origin{ascii_lower(*scheme), ascii_lower(*host), 0};
  if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
  // The port is accepted only as decimal digits, built left to right: "8080" goes 8, 80, 808,
  // 8080.
  for (char c : *port) {
    if (c < '0' || c > '9') return std::nullopt;
    origin.port = origin.port * 10 + static_cast<unsigned>(c - '0');
  }
  return origin;
}

// A plain text comparison, meant for a host that url_origin has already lower-cased; IPv6 ::1 is
// accepted with or without brackets.
bool is_loopback_host(std::string_view host) {
  return host == "localhost" || host == "[::1]" || host == "::1" || host.starts_with("127.");
}

}  // namespace korvane::http
