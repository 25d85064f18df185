// The "format" keyword: the formats of drafts 4, 6 and 7 that the validator checks. Every other
// format name is unknown and passes. Formats apply to strings only.
#pragma once

#include <cstdint>
#include <string_view>

namespace korvane::json_schema {

enum class Format : uint8_t {
  Unknown,
  DateTime,             // RFC 3339 date-time, leap second only at 23:59:60 UTC
  Date,                 // RFC 3339 full-date
  Time,                 // RFC 3339 full-time (with offset)
  Email,                // RFC 5321 mailbox
  IdnEmail,             // RFC 6531: as Email, non-ASCII allowed
  Hostname,             // RFC 1123
  Ipv4,                 // dotted quad, no leading zeros
  Ipv6,                 // RFC 4291 text forms
  Uri,                  // RFC 3986 absolute URI
  UriReference,         // RFC 3986 URI or relative reference
  Iri,                  // RFC 3987 absolute IRI
  IriReference,         // RFC 3987 IRI or relative reference
  UriTemplate,          // RFC 6570
  JsonPointer,          // RFC 6901
  RelativeJsonPointer,  // draft-handrews-relative-json-pointer
  Regex,                // an ECMA-262 regular expression the validator can compile
};

// The format checked for a "format" value; Unknown for names the validator does not check.
Format format_from_name(std::string_view name);

// Whether `text` (any bytes; invalid UTF-8 never conforms) conforms to the format.
bool conforms_to_format(Format format, std::string_view text);

bool is_ipv4_address(std::string_view text);
bool is_ipv6_address(std::string_view text);
bool is_hostname(std::string_view text);

}  // namespace korvane::json_schema
