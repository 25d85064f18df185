/*
 * Turns extracted names and types into case-insensitive ids, and extractor date texts into stored
 * epoch seconds. unicode_lowercase decodes UTF-8 into code points and lowercases each one, looking
 * at the neighbours of a capital sigma. derive_logical_id hashes the lowercased kind and name, so
 * two spellings that differ only in case share an id. normalize_extractor_timestamp checks the
 * text's shape and calendar day here, then asks SQLite for the seconds and for a round trip of the
 * date part. dedup_prepared_by_logical_id keeps the first item of each id, in input order.
 */
#include "engine/providers/extractor_identity.h"

#include <utf8proc.h>

#include <unordered_set>

#include "embedder-api/embedder_error.h"
#include "platform/digest/sha256.h"
#include "platform/text/utf8.h"

namespace korvane {

namespace {

// A code point counts as cased when utf8proc maps it to something else in either direction, or
// when it is a titlecase letter.
bool is_cased(char32_t cp) {
  const auto* props = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
  return utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)) != static_cast<utf8proc_int32_t>(cp) ||
         utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)) != static_cast<utf8proc_int32_t>(cp) ||
         props->category == UTF8PROC_CATEGORY_LT;
}

// The code points looked past when finding a sigma's neighbours: these categories of marks, format
// characters and modifiers, plus a few listed punctuation code points.
bool is_case_ignorable(char32_t cp) {
  const auto category = utf8proc_get_property(static_cast<utf8proc_int32_t>(cp))->category;
  return category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_ME || category == UTF8PROC_CATEGORY_CF ||
         category == UTF8PROC_CATEGORY_LM || category == UTF8PROC_CATEGORY_SK || cp == U'\'' || cp == U'.' ||
         cp == U':' || cp == 0x00B7 || cp == 0x2019;
}

// Capital sigma is final when a cased letter comes before it and none after it, skipping
// case-ignorable characters on both sides.
bool sigma_is_final(const std::vector<char32_t>& cps, size_t at) {
  bool cased_before = false;
  // `i-- > 0` visits at-1 down to 0 and stops without wrapping when `at` is 0, so a sigma at the
  // start has nothing cased before it.
  for (size_t i = at; i-- > 0;) {
    if (is_case_ignorable(cps[i])) continue;
    cased_before = is_cased(cps[i]);
    break;
  }
  if (!cased_before) return false;
  for (size_t i = at + 1; i < cps.size(); ++i) {
    if (is_case_ignorable(cps[i])) continue;
    return !is_cased(cps[i]);
  }
  // Only ignorable code points, or none, after the sigma: it ends the word, so it is final.
  return true;
}

std::string lowercase_code_points(const std::vector<char32_t>& cps) {
  std::string out;
  for (size_t i = 0; i < cps.size(); ++i) {
    const char32_t cp = cps[i];
    // One code point becomes two here, so the output can hold more code points than the input.
    if (cp == 0x0130) {
      text::append_utf8(out, U'i');
      text::append_utf8(out, 0x0307);
    } else if (cp == 0x03A3) {
      // A capital sigma after a letter at the end of the text becomes the final small sigma; a
      // sigma standing alone becomes the ordinary small sigma.
      text::append_utf8(out, sigma_is_final(cps, i) ? 0x03C2 : 0x03C3);
    } else {
      text::append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
    }
  }
  return out;
}

// The shapes an extractor instant may take: YYYY-MM-DD, or that date, "T" or a blank,
// hh:mm:ss, an optional fraction and an optional zone ("Z" or ±hh[:]mm).
bool has_timestamp_shape(std::string_view s) {
  // The length test comes first, so a short text fails instead of being read past its end.
  const auto digits = [&](size_t from, size_t count) {
    if (s.size() < from + count) return false;
    for (size_t i = from; i < from + count; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
  };
  // Accepted: "2024-03-01", "2024-03-01 12:00:00Z", "2024-03-01T12:00:00.25+01:00" and "...+0100".
  // Refused: "2024-03-01T12:00" (shorter than 19) and "2024-03-01T12:00:00.Z" (a dot with no
  // digits).
  if (!digits(0, 4) || s.size() < 10 || s[4] != '-' || !digits(5, 2) || s[7] != '-' || !digits(8, 2)) return false;
  if (s.size() == 10) return true;
  if (s[10] != 'T' && s[10] != ' ') return false;
  if (!digits(11, 2) || s.size() < 19 || s[13] != ':' || !digits(14, 2) || s[16] != ':' || !digits(17, 2)) return false;
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    const size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  if (pos == s.size()) return true;
  if (s[pos] == 'Z') return pos + 1 == s.size();
  if (s[pos] != '+' && s[pos] != '-') return false;
  if (!digits(pos + 1, 2)) return false;
  pos += 3;
  if (pos < s.size() && s[pos] == ':') ++pos;
  return digits(pos, 2) && pos + 2 == s.size();
}

// The first ten characters name a day that exists: month 1 to 12, day within the month
// (February 29 only in leap years). Checked here as well as by SQLite's round trip, so no
// SQLite version that rolls dates over silently can let an impossible day through.
bool names_a_calendar_day(std::string_view s) {
  const auto number = [&](size_t from, size_t count) {
    int value = 0;
    for (size_t i = from; i < from + count; ++i) value = value * 10 + (s[i] - '0');
    return value;
  };
  const int year = number(0, 4);
  const int month = number(5, 2);
  const int day = number(8, 2);
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Example: 2024 and 2000 are leap years, so February 29 passes; in 1900 and 2023 the limit stays
  // kDays[1], 28.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Only ever given a value that is neither null nor a string, so the last remaining case is an
// object.
std::string json_type_word(const nlohmann::json& value) {
  if (value.is_boolean()) return "boolean";
  if (value.is_number()) return "number";
  if (value.is_array()) return "array";
  return "object";
}

EngineError not_a_string(std::string_view field, const nlohmann::json& value) {
  return EngineError::invalid_argument(
      "extractor edge field `" + std::string(field) + "` must be an ISO-8601 string or JSON null; got a JSON " +
      json_type_word(value) + " (" + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
      "). The `korvane.extract.v1` wire format carries ISO-8601 at this boundary — INTEGER epoch seconds are the "
      "STORAGE representation, not the wire one. REJECTED rather than coerced to NULL, which reads as \"still "
      "valid\".");
}

EngineError not_a_real_instant(std::string_view field, std::string_view text) {
  return EngineError::invalid_argument(
      "extractor edge field `" + std::string(field) + "` must be a valid, calendar-real ISO-8601 timestamp; got " +
      quote_escaped(text) +
      ", which either `strftime('%s', ?)` resolves to NULL or fails the calendar round-trip (a shape-valid but "
      "impossible DAY like `2025-02-30` that SQLite would silently ROLL OVER to a different instant). REJECTED "
      "rather than stored: a NULL `t_invalid` reads as \"still valid\" and a rolled-over date stores the WRONG "
      "instant — both breach the hard-reject contract. Use JSON null for \"unknown\".");
}

}  // namespace

std::string unicode_lowercase(std::string_view text) {
  std::vector<char32_t> cps;
  for (size_t pos = 0; pos < text.size();) {
    auto cp = text::decode_utf8(text, pos);
    // A byte that does not decode becomes one fixed code point, and decoding resumes at the next
    // byte, so every input gives an id.
    if (!cp) {
      cps.push_back(0xFFFD);
      ++pos;
      continue;
    }
    cps.push_back(*cp);
  }
  return lowercase_code_points(cps);
}

Result<std::string> derive_logical_id(std::string_view kind, std::string_view name) {
  // Without a colon in the kind, the first colon of the hashed text always ends the kind.
  // Otherwise "a:b" with "c" and "a" with "b:c" would both hash "a:b:c".
  if (kind.find(':') != std::string_view::npos) {
    return fail(EngineError::with_detail(ErrorCode::ExtractorError,
                                         "the type " + quote_escaped(kind) + " holds \":\", which no type may hold"));
  }
  // Only the name must be non-empty; an empty kind still hashes as ":" followed by the name.
  if (name.empty()) return fail(EngineError::with_detail(ErrorCode::ExtractorError, "the name is empty"));
  return digest::sha256_hex(unicode_lowercase(kind) + ":" + unicode_lowercase(name));
}

Result<std::optional<int64_t>> normalize_extractor_timestamp(sql::Connection& conn, std::string_view field,
                                                             const nlohmann::json* value) {
  // A missing member and JSON null mean the same thing: no instant is known.
  if (value == nullptr || value->is_null()) return std::optional<int64_t>();
  if (!value->is_string()) return fail(not_a_string(field, *value));
  const auto& text = value->get_ref<const std::string&>();
  if (!has_timestamp_shape(text) || !names_a_calendar_day(text)) return fail(not_a_real_instant(field, text));
  // The WHERE clause gives a row only when SQLite formats the first ten characters back to the
  // same text, so a date it would roll over yields no value, and the call below refuses it.
  auto instant = conn.query_int64(
      "SELECT CAST(strftime('%s', ?1) AS INTEGER) WHERE strftime('%Y-%m-%d', substr(?1, 1, 10)) IS substr(?1, 1, 10)",
      text);
  if (!instant || !*instant) return fail(not_a_real_instant(field, text));
  return std::optional<int64_t>(**instant);
}

std::vector<PreparedWrite> dedup_prepared_by_logical_id(std::vector<PreparedWrite> items) {
  std::unordered_set<std::string> seen;
  std::vector<PreparedWrite> kept;
  kept.reserve(items.size());
  for (auto& item : items) {
    const std::optional<std::string>* id = nullptr;
    if (const auto* node = std::get_if<NodeWrite>(&item)) id = &node->logical_id;
    if (const auto* edge = std::get_if<EdgeWrite>(&item)) id = &edge->logical_id;
    // insert reports false for an id seen before, so a repeat is dropped. Items with no id, and
    // items holding neither variant, skip this test and are kept.
    if (id != nullptr && id->has_value() && !seen.insert(**id).second) continue;
    kept.push_back(std::move(item));
  }
  return kept;
}

}  // namespace korvane
