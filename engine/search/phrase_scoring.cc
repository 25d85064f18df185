#include "engine/search/phrase_scoring.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvane {

namespace {

// The connection's mark that the function is registered on it.
constexpr char kRegisteredMark[] = "korvane_phrase_scoring";

// The rows being read, how many more rows all the phrases may still bring, and whether
// the limit cut the read.
struct Reading {
  PhraseRows* out;
  uint64_t left;
  bool cut = false;
};

// Adds the current row of a one-phrase query to the phrase's rows; past the limit, ends
// the read (SQLITE_DONE, which ends it without an error).
int add_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* reading_ptr) {
  auto* reading = static_cast<Reading*>(reading_ptr);
  if (reading->left == 0) {
    reading->cut = true;
    return SQLITE_DONE;
  }
  --reading->left;
  Fts5PhraseIter iter;
  int column = -1;
  int offset = -1;
  uint32_t frequency = 0;
  int fewest_words = 0;
  const int size = api->xPhraseSize(fts, 0);
  int rc = api->xPhraseFirst(fts, 0, &iter, &column, &offset);
  for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) {
    ++frequency;
    fewest_words = std::max(fewest_words, offset + size);
  }
  if (rc != SQLITE_OK) return rc;
  memory::reserve_one_more(reading->out->all, static_cast<size_t>(std::min<uint64_t>(reading->out->most_rows, SIZE_MAX)));
  reading->out->all.push_back(PhraseRow{api->xRowid(fts), frequency, static_cast<uint32_t>(fewest_words)});
  return SQLITE_OK;
}

void phrase_rows(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                 sqlite3_value** argv) {
  auto* out = argc == 1 ? static_cast<PhraseRows*>(sqlite3_value_pointer(argv[0], kPhraseRowsType)) : nullptr;
  if (out == nullptr) {
    sqlite3_result_error(ctx, "korvane_phrase_rows takes its output as its one argument", -1);
    return;
  }
  sqlite3_int64 rows = 0;
  sqlite3_int64 words = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &words);
  const int phrases = api->xPhraseCount(fts);
  // The output is filled in place: a caller that keeps it keeps its room.
  out->all.clear();
  out->ends.clear();
  Reading reading{out, out->most_rows};
  const auto by_rowid = [](const PhraseRow& a, const PhraseRow& b) { return a.rowid < b.rowid; };
  for (int i = 0; rc == SQLITE_OK && !reading.cut && i < phrases; ++i) {
    const size_t from = out->all.size();
    rc = api->xQueryPhrase(fts, i, &reading, add_row);
    const auto first = out->all.begin() + static_cast<std::ptrdiff_t>(from);
    if (!std::is_sorted(first, out->all.end(), by_rowid)) std::sort(first, out->all.end(), by_rowid);
    out->ends.push_back(out->all.size());
  }
  const bool complete = !reading.cut;
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  out->rows = rows;
  out->words = words;
  out->complete = complete;
  sqlite3_result_int(ctx, 1);
}

sql::SqlResult<fts5_api*> fts5_of(sql::Connection& connection) {
  auto stmt = connection.prepare("SELECT fts5(?1)");
  if (!stmt) return std::unexpected(stmt.error());
  fts5_api* api = nullptr;
  if (const int rc = sqlite3_bind_pointer(stmt->raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
      rc != SQLITE_OK) {
    return std::unexpected(connection.last_error(rc));
  }
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (api == nullptr) return sql::sql_failure(SQLITE_ERROR, "FTS5 is not available");
  return api;
}

}  // namespace

double bm25_idf(int64_t rows, int64_t phrase_rows) {
  // As bm25(): the counts are 64-bit integers, each sum taken in floating point.
  const sqlite3_int64 n_row = rows;
  const sqlite3_int64 n_hit = phrase_rows;
  double idf = std::log((n_row - n_hit + 0.5) / (n_hit + 0.5));
  if (idf <= 0.0) idf = 1e-6;
  return idf;
}

std::optional<int64_t> fts_row_words(std::span<const unsigned char> record, int columns) {
  // SQLite's varints: seven bits a byte, most significant first, the high bit set on every
  // byte but the last (the ninth gives all eight); FTS5 keeps their low 31 bits.
  size_t at = 0;
  int64_t words = 0;
  for (int column = 0; column < columns; ++column) {
    if (at >= record.size()) return std::nullopt;
    uint64_t value = 0;
    for (int byte = 0;; ++byte) {
      if (at >= record.size()) return std::nullopt;
      const unsigned char c = record[at++];
      if (byte == 8) {
        value = (value << 8) | c;
        break;
      }
      value = (value << 7) | (c & 0x7f);
      if ((c & 0x80) == 0) break;
    }
    words += static_cast<int64_t>(value & 0x7fffffffu);
  }
  if (at != record.size()) return std::nullopt;
  return words;
}

sql::SqlResult<void> register_phrase_scoring(sql::Connection& connection) {
  sqlite3* db = connection.raw();
  if (sqlite3_get_clientdata(db, kRegisteredMark) != nullptr) return {};
  auto api = fts5_of(connection);
  if (!api) return std::unexpected(api.error());
  if (const int rc = (*api)->xCreateFunction(*api, "korvane_phrase_rows", nullptr, &phrase_rows, nullptr);
      rc != SQLITE_OK) {
    return sql::sql_failure(rc, "could not register korvane_phrase_rows");
  }
  static int mark = 1;
  if (const int rc = sqlite3_set_clientdata(db, kRegisteredMark, &mark, nullptr); rc != SQLITE_OK) {
    return std::unexpected(connection.last_error(rc));
  }
  return {};
}

}  // namespace korvane
