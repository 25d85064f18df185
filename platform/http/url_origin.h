// The origin of a URL (scheme, host, port): what decides whether a credential may travel
// with a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::http {

struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address keeps its brackets
  unsigned port = 0;   // the scheme's default port when the URL names none
  friend bool operator==(const Origin&, const Origin&) = default;
};

// None when the text is not an absolute http or https URL.
std::optional<Origin> url_origin(std::string_view url);

// 127.0.0.0/8, ::1 or "localhost".
bool is_loopback_host(std::string_view host);

}  // namespace korvane::http
