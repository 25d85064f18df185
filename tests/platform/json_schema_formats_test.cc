// The "format" checks beyond the test suite's samples: RFC 3339 dates and times with leap
// seconds and offsets, addresses, host names, URIs, templates and pointers.
#include <gtest/gtest.h>

#include <string>

#include "platform/json_schema/string_formats.h"

namespace korvane::json_schema {
namespace {

struct Case {
  const char* text;
  bool valid;
};

void expect_format(std::string_view name, std::initializer_list<Case> cases) {
  const Format format = format_from_name(name);
  ASSERT_NE(format, Format::Unknown) << name;
  for (const Case& c : cases) {
    EXPECT_EQ(conforms_to_format(format, c.text), c.valid) << name << ": \"" << c.text << "\"";
  }
}

TEST(StringFormats, DateTimeIsRfc3339WithLeapSecondsAndOffsets) {
  expect_format("date-time", {
                                 {"2024-02-29T12:00:00Z", true},
                                 {"2023-02-29T12:00:00Z", false},  // not a leap year
                                 {"1900-02-29T12:00:00Z", false},
                                 {"2000-02-29T12:00:00Z", true},
                                 {"2024-04-31T12:00:00Z", false},
                                 {"2024-00-10T12:00:00Z", false},
                                 {"2024-13-10T12:00:00Z", false},
                                 {"2024-01-00T12:00:00Z", false},
                                 {"1998-12-31T23:59:60Z", true},  // leap second
                                 {"1998-12-31T15:59:60-08:00", true},  // the same instant
                                 {"1998-12-31T23:59:60.5+00:00", true},
                                 {"1999-01-01T00:29:60+00:30", true},
                                 {"1998-12-31T23:58:60Z", false},  // :60 only at 23:59 UTC
                                 {"1998-12-31T23:59:60+01:00", false},
                                 {"1998-12-31T23:59:61Z", false},
                                 {"2024-01-01T24:00:00Z", false},
                                 {"2024-01-01T12:60:00Z", false},
                                 {"2024-01-01T12:00:00+23:59", true},
                                 {"2024-01-01T12:00:00+24:00", false},
                                 {"2024-01-01T12:00:00+05:60", false},
                                 {"2024-01-01T12:00:00+0500", false},
                                 {"2024-01-01T12:00:00", false},  // an offset is required
                                 {"2024-01-01t12:00:00z", true},
                                 {"2024-01-01 12:00:00Z", false},
                                 {"2024-01-01T12:00:00.Z", false},
                                 {"2024-01-01T12:00:00.123456789Z", true},
                                 {"2024-01-01T12:00Z", false},
                                 {"24-01-01T12:00:00Z", false},
                                 {"2024-1-01T12:00:00Z", false},
                                 {"2024-01-01T12:00:00Z ", false},
                                 {"", false},
                             });
  expect_format("date", {{"2024-02-29", true}, {"2024-02-30", false}, {"2024-02-29T00:00:00Z", false}});
  expect_format("time", {{"23:59:60Z", true}, {"23:59:60+01:00", false}, {"12:00:00", false}, {"12:00:00.5-03:30", true}});
}

TEST(StringFormats, AddressesAndHostNames) {
  expect_format("ipv4", {{"0.0.0.0", true}, {"255.255.255.255", true}, {"01.2.3.4", false}, {"1.2.3", false},
                         {"1.2.3.4.", false}, {"1..3.4", false}, {"1.2.3.256", false}, {"1.2.3.-4", false}, {"", false}});
  expect_format("ipv6", {{"::", true}, {"::1", true}, {"1::", true}, {"fe80::1:2", true}, {"::ffff:192.0.2.1", true},
                         {"1:2:3:4:5:6:7:8", true}, {"1:2:3:4:5:6:192.0.2.1", true}, {"1:2:3:4:5:6:7::", true},
                         {"1::2::3", false}, {"1:2:3:4:5:6:7:8:9", false}, {"1:2:3:4:5:6:7", false}, {":1::2", false},
                         {"1:", false}, {"12345::", false}, {"::g", false}, {"::1.2.3", false}, {"fe80::1%eth0", false},
                         {"", false}});
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  expect_format("hostname", {{"example.com", true}, {"a", true}, {"xn--bcher-kva.example", true}, {"a-b.c", true},
                             {label63.c_str(), true}, {label64.c_str(), false}, {"-a.com", false}, {"a-.com", false},
                             {"a..com", false}, {".com", false}, {"com.", false}, {"a_b.com", false},
                             {"b\xc3\xbc" "cher.example", false}, {"", false}});
  expect_format("email", {{"joe@example.com", true}, {"first.last+tag@sub.example.org", true},
                          {"\"odd name\"@example.com", true}, {"user@[192.0.2.1]", true}, {"user@[IPv6:::1]", true},
                          {"@example.com", false}, {"joe@", false}, {"joe", false}, {".joe@example.com", false},
                          {"jo..e@example.com", false}, {"joe.@example.com", false}, {"jo e@example.com", false},
                          {"joe@exa mple.com", false}, {"j\xc3\xb6@example.com", false}});
  expect_format("idn-email", {{"j\xc3\xb6@example.com", true}, {"\xec\x8b\xa4@\xec\x8b\xa4.test", true}, {"2962", false}});
}

TEST(StringFormats, UrisTemplatesAndPointers) {
  expect_format("uri", {{"https://example.com/a/b?c=d#e", true}, {"urn:isbn:0451450523", true},
                        {"http://[::1]:8080/", true}, {"http://user:pw@host:80/p", true}, {"a+b.c-d:rest", true},
                        {"http://example.com:80a/", false}, {"http://[::1/", false}, {"1http://x", false},
                        {"http://exa mple.com", false}, {"http://example.com/%zz", false}, {"/relative", false},
                        {"http://\xc3\xa9.example", false}, {"", false}});
  expect_format("uri-reference", {{"", true}, {"#frag", true}, {"../up", true}, {"?q", true}, {"a:b", true},
                                  {"a b", false}, {"%2", false}, {"\\\\host", false}});
  expect_format("iri", {{"http://\xc3\xa9.example/\xe2\x88\x82", true}, {"http://\xc3\xa9 x", false}});
  expect_format("iri-reference", {{"/\xc3\xa2\xcf\x80", true}, {"\xff", false}});
  expect_format("uri-template", {{"http://example.com/{id}", true}, {"{+path}/x{?a,b*}", true}, {"{var:30}", true},
                                 {"{}", false}, {"{a", false}, {"a}", false}, {"{var:0}", false}, {"{a b}", false},
                                 {"{a}{b}", true}, {"x y", false}});
  expect_format("json-pointer", {{"", true}, {"/", true}, {"/a~0b~1c", true}, {"a", false}, {"/~2", false}, {"/~", false}});
  expect_format("relative-json-pointer", {{"0", true}, {"10/a", true}, {"2#", true}, {"01", false}, {"-1", false},
                                          {"#", false}, {"1/~2", false}, {"", false}});
  expect_format("regex", {{"^[a-z]+$", true}, {"(?<name>x)\\k<name>", true}, {"(", false}, {"\\Z", false}});
}

TEST(StringFormats, UnknownFormatsPass) {
  EXPECT_EQ(format_from_name("color"), Format::Unknown);
  EXPECT_EQ(format_from_name("idn-hostname"), Format::Unknown);
  EXPECT_EQ(format_from_name("Date-Time"), Format::Unknown);
  EXPECT_TRUE(conforms_to_format(Format::Unknown, "anything"));
}

}  // namespace
}  // namespace korvane::json_schema
