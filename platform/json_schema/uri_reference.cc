/*
 * Splits text into scheme, authority, path, query and fragment, rebuilds it, resolves references
 * against a base, and checks component syntax for the URI and IRI formats. split_uri_reference
 * never rejects anything; validity comes only from check_components, which the is_ functions run
 * on its output. Resolution splits both strings, builds the target components by the RFC 3986
 * section 5.2.2 rules with dot segments removed, and composes them back into text. The flavour
 * only decides whether bytes at or above 0x80 may appear, as UTF-8 characters.
 */
#include "platform/json_schema/uri_reference.h"

#include "platform/json_schema/string_formats.h"
#include "platform/text/utf8.h"

namespace korvane::json_schema {

using namespace korvane::text;

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool is_sub_delim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// Checks that every character of `text` is unreserved, percent-encoded, a sub-delimiter or one
// of `extra`; an IRI also admits every non-ASCII character (RFC 3987 ucschar and iprivate).
bool all_allowed(std::string_view text, std::string_view extra, UriFlavour flavour) {
  size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (static_cast<unsigned char>(c) >= 0x80) {
      // No increment here: pos moves only as decode_utf8 moves it. Any high byte fails in a URI,
      // and so does a byte sequence decode_utf8 rejects in an IRI.
      if (flavour != UriFlavour::Iri || !decode_utf8(text, pos)) return false;
      continue;
    }
    if (c == '%') {
      // A '%' needs two hex digits after it. For "a%4" with '%' at pos 1, pos + 2 is 3, which is
      // not below size 3, so it fails.
      if (pos + 2 >= text.size() || !is_hex(text[pos + 1]) || !is_hex(text[pos + 2])) return false;
      pos += 3;
      continue;
    }
    if (!is_unreserved(c) && !is_sub_delim(c) && extra.find(c) == std::string_view::npos) return false;
    ++pos;
  }
  return true;
}

// A scheme is a letter followed by letters, digits, '+', '-' or '.'; an empty scheme fails.
bool is_valid_scheme(std::string_view scheme) {
  if (scheme.empty() || !is_alpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool is_valid_ip_literal(std::string_view literal) {
  // "[" ( IPv6address / IPvFuture ) "]", brackets already removed.
  if (!literal.empty() && (literal[0] == 'v' || literal[0] == 'V')) {
    const size_t dot = literal.find('.');
    // Requires at least one hex digit between 'v' and the dot (dot at index 2 or later) and at
    // least one character after the dot, so "v.x" and "v1." both fail.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= literal.size()) return false;
    for (size_t i = 1; i < dot; ++i) {
      if (!is_hex(literal[i])) return false;
    }
    const std::string_view rest = literal.substr(dot + 1);
    for (char c : rest) {
      if (!is_unreserved(c) && !is_sub_delim(c) && c != ':') return false;
    }
    return true;
  }
  return is_ipv6_address(literal);
}

bool is_valid_authority(std::string_view authority, UriFlavour flavour) {
  // The first '@' ends the userinfo, which may hold ':' but no '@' of its own.
  const size_t at = authority.find('@');
  if (at != std::string_view::npos) {
    if (!all_allowed(authority.substr(0, at), ":", flavour)) return false;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The host is what lies between the brackets; anything after ']' must be empty or a ':' that
    // starts the port.
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
    if (!is_valid_ip_literal(host)) return false;
  } else {
    const size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    // IPv4 addresses are a subset of reg-name.
    if (!all_allowed(host, "", flavour)) return false;
  }
  // The port may be empty, as in "h:", and then it passes.
  for (char c : port) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool is_valid_path(std::string_view path, UriFlavour flavour) { return all_allowed(path, ":@/", flavour); }

bool is_valid_query_or_fragment(std::string_view text, UriFlavour flavour) {
  return all_allowed(text, ":@/?", flavour);
}

bool check_components(const UriComponents& c, UriFlavour flavour) {
  if (c.scheme && !is_valid_scheme(*c.scheme)) return false;
  if (c.authority) {
    if (!is_valid_authority(*c.authority, flavour)) return false;
    // path-abempty
    if (!c.path.empty() && c.path[0] != '/') return false;
  } else if (c.path.starts_with("//")) {
    return false;
  }
  if (!c.scheme && !c.authority) {
    // path-noscheme: no ":" in the first segment.
    const size_t slash = c.path.find('/');
    const std::string_view first = std::string_view(c.path).substr(0, slash);
    // Example: ":x" gets no scheme because the colon comes first, and it is rejected here because
    // its first segment holds ':'.
    if (first.find(':') != std::string_view::npos) return false;
  }
  if (!is_valid_path(c.path, flavour)) return false;
  if (c.query && !is_valid_query_or_fragment(*c.query, flavour)) return false;
  if (c.fragment && !is_valid_query_or_fragment(*c.fragment, flavour)) return false;
  return true;
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view input) {
  // Example: "a/./b/../c" appends "a", drops "/.", and appends "/b". The "/../" then becomes "/"
  // and erases "/b" from the output, leaving "a/c".
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const size_t last = output.rfind('/');
      // Removes the last output segment together with its leading '/'; when no '/' is left, the
      // whole output goes.
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // Moves one segment, with its leading '/' if any, from the input to the output.
      const size_t start = input[0] == '/' ? 1 : 0;
      const size_t next = input.find('/', start);
      const size_t length = next == std::string_view::npos ? input.size() : next;
      output.append(input.substr(0, length));
      input.remove_prefix(length);
    }
  }
  return output;
}

std::string merge_paths(const UriComponents& base, std::string_view reference_path) {
  // A base with an authority and an empty path merges as if its path were "/". A base path without
  // any '/' contributes nothing.
  if (base.authority && base.path.empty()) return std::string("/").append(reference_path);
  const size_t last = base.path.rfind('/');
  if (last == std::string::npos) return std::string(reference_path);
  return base.path.substr(0, last + 1) + std::string(reference_path);
}

}  // namespace

UriComponents split_uri_reference(std::string_view text) {
  UriComponents c;
  // scheme: up to the first ":" when it comes before any "/", "?" or "#".
  const size_t delimiter = text.find_first_of(":/?#");
  if (delimiter != std::string_view::npos && delimiter > 0 && text[delimiter] == ':') {
    c.scheme = std::string(text.substr(0, delimiter));
    text.remove_prefix(delimiter + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const size_t end = text.find_first_of("/?#");
    c.authority = std::string(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  // The fragment is split off before the query, so a '?' after '#' stays in the fragment.
  const size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    c.fragment = std::string(text.substr(hash + 1));
    text = text.substr(0, hash);
  }
  const size_t question = text.find('?');
  if (question != std::string_view::npos) {
    c.query = std::string(text.substr(question + 1));
    text = text.substr(0, question);
  }
  c.path = std::string(text);
  return c;
}

std::string compose_uri(const UriComponents& c) {
  std::string out;
  // Components that are present but empty still emit their delimiter, so a split "a?" composes
  // back with its '?'.
  if (c.scheme) out += *c.scheme + ":";
  if (c.authority) out += "//" + *c.authority;
  out += c.path;
  if (c.query) out += "?" + *c.query;
  if (c.fragment) out += "#" + *c.fragment;
  return out;
}

std::string resolve_uri_reference(std::string_view base_text, std::string_view reference_text) {
  const UriComponents r = split_uri_reference(reference_text);
  const UriComponents base = split_uri_reference(base_text);
  UriComponents t;
  if (r.scheme) {
    t.scheme = r.scheme;
    t.authority = r.authority;
    t.path = remove_dot_segments(r.path);
    t.query = r.query;
  } else {
    if (r.authority) {
      t.authority = r.authority;
      t.path = remove_dot_segments(r.path);
      t.query = r.query;
    } else {
      if (r.path.empty()) {
        t.path = base.path;
        // An empty reference path keeps the base path unchanged, without dot-segment removal, and
        // keeps the base query unless the reference has its own.
        t.query = r.query ? r.query : base.query;
      } else {
        if (r.path[0] == '/') {
          t.path = remove_dot_segments(r.path);
        } else {
          t.path = remove_dot_segments(merge_paths(base, r.path));
        }
        t.query = r.query;
      }
      t.authority = base.authority;
    }
    t.scheme = base.scheme;
  }
  // The base fragment is never carried over.
  t.fragment = r.fragment;
  return compose_uri(t);
}

std::pair<std::string, std::string> split_fragment(std::string_view uri) {
  const size_t hash = uri.find('#');
  // Splits at the first '#'. Both a missing '#' and an empty fragment give "".
  if (hash == std::string_view::npos) return {std::string(uri), std::string()};
  return {std::string(uri.substr(0, hash)), std::string(uri.substr(hash + 1))};
}

bool is_absolute_uri(std::string_view text, UriFlavour flavour) {
  const UriComponents c = split_uri_reference(text);
  // Fragments are allowed; beyond check_components, only a scheme is demanded.
  return c.scheme.has_value() && check_components(c, flavour);
}

bool is_uri_reference(std::string_view text, UriFlavour flavour) {
  return check_components(split_uri_reference(text), flavour);
}

}  // namespace korvane::json_schema
