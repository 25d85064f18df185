// URI references (RFC 3986) and their internationalised form (RFC 3987): splitting, resolving
// against a base (for "$id" and "$ref"), and the strict syntax checks of the "uri",
// "uri-reference", "iri" and "iri-reference" formats.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvane::json_schema {

// The five components of a reference; a component that is absent differs from an empty one.
struct UriComponents {
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Splits any text into components the way RFC 3986 appendix B does; never fails.
UriComponents split_uri_reference(std::string_view text);
std::string compose_uri(const UriComponents& components);

// Resolves `reference` against `base` (RFC 3986 section 5.2). The base may itself be relative
// or empty; the result then stays relative.
std::string resolve_uri_reference(std::string_view base, std::string_view reference);

// The reference without its fragment, and the fragment ("" when there is none).
std::pair<std::string, std::string> split_fragment(std::string_view uri);

enum class UriFlavour { Uri, Iri };

// An absolute URI (or IRI) with a scheme, optionally with query and fragment.
bool is_absolute_uri(std::string_view text, UriFlavour flavour);
// An absolute URI or a relative reference.
bool is_uri_reference(std::string_view text, UriFlavour flavour);

}  // namespace korvane::json_schema
