#include "engine/search/phrase_scoring.h"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>

namespace korvane {

namespace {

// The connection's mark that both functions are registered on it.
constexpr char kRegisteredMark[] = "korvane_phrase_scoring";

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* rows) {
  ++*static_cast<sqlite3_int64*>(rows);
  return SQLITE_OK;
}

void phrase_statistics(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                       sqlite3_value** argv) {
  auto* out = argc == 1 ? static_cast<PhraseStatistics*>(sqlite3_value_pointer(argv[0], kPhraseStatisticsType))
                        : nullptr;
  if (out == nullptr) {
    sqlite3_result_error(ctx, "korvane_phrase_statistics takes its output as its one argument", -1);
    return;
  }
  sqlite3_int64 rows = 0;
  sqlite3_int64 words = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &words);
  std::vector<int64_t> phrase_rows;
  const int phrases = api->xPhraseCount(fts);
  for (int i = 0; rc == SQLITE_OK && i < phrases; ++i) {
    sqlite3_int64 matched = 0;
    rc = api->xQueryPhrase(fts, i, &matched, count_row);
    phrase_rows.push_back(matched);
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  out->rows = rows;
  out->words = words;
  out->phrase_rows = std::move(phrase_rows);
  sqlite3_result_int(ctx, 1);
}

// The frequencies of the current statement's rows, kept with its cursor: one allocation
// per statement rather than per row.
std::vector<double>& frequencies(Fts5Context* fts, const Fts5ExtensionApi* api, int phrases) {
  auto* kept = static_cast<std::vector<double>*>(api->xGetAuxdata(fts, 0));
  if (kept == nullptr) {
    kept = new std::vector<double>();
    if (api->xSetAuxdata(fts, kept, [](void* p) { delete static_cast<std::vector<double>*>(p); }) != SQLITE_OK) {
      // xSetAuxdata has deleted it: keep one for this row alone.
      static thread_local std::vector<double> spare;
      kept = &spare;
    }
  }
  kept->assign(static_cast<size_t>(phrases), 0.0);
  return *kept;
}

// bm25() over the weights' phrases, with its own expression term for term: the frequency
// of a phrase in the row is the number of its instances (each of weight 1.0), D the row's
// words in every column.
void bm25_of_phrases(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                     sqlite3_value** argv) {
  const auto* weights =
      argc == 1 ? static_cast<const Bm25Weights*>(sqlite3_value_pointer(argv[0], kBm25WeightsType)) : nullptr;
  if (weights == nullptr) {
    sqlite3_result_error(ctx, "korvane_bm25 takes its weights as its one argument", -1);
    return;
  }
  const int scored = static_cast<int>(weights->idf.size());
  if (api->xPhraseCount(fts) < weights->first_phrase + scored) {
    sqlite3_result_error(ctx, "korvane_bm25: the expression does not hold the weighted phrases", -1);
    return;
  }
  constexpr double k1 = kBm25K1;
  constexpr double b = kBm25B;
  std::vector<double>& freqs = frequencies(fts, api, scored);
  int rc = SQLITE_OK;
  int least_words = 0;  // the row holds at least this many: its phrases' last word is there
  for (int i = 0; rc == SQLITE_OK && i < scored; ++i) {
    Fts5PhraseIter iter;
    int column = -1;
    int offset = -1;
    double freq = 0.0;
    const int phrase = weights->first_phrase + i;
    rc = api->xPhraseFirst(fts, phrase, &iter, &column, &offset);
    for (; rc == SQLITE_OK && column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) {
      freq += 1.0;
      least_words = std::max(least_words, offset + api->xPhraseSize(fts, phrase));
    }
    freqs[static_cast<size_t>(i)] = freq;
  }
  if (rc == SQLITE_OK && weights->threshold > 0) {
    // The most the row could score: each term's part at the fewest words the row can have
    // (the offset of its phrases' last word, plus one), since a part shrinks as the row
    // grows.
    const double fewest = static_cast<double>(least_words);
    double most = 0.0;
    for (int i = 0; i < scored; ++i) {
      const double freq = freqs[static_cast<size_t>(i)];
      most += weights->idf[static_cast<size_t>(i)] *
              ((freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * fewest / weights->average_length)));
    }
    if (most * (1.0 + kBm25BoundMargin) < weights->threshold) {
      sqlite3_result_null(ctx);
      return;
    }
  }
  int words = 0;
  if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &words);
  const double D = static_cast<double>(words);
  double score = 0.0;
  for (int i = 0; rc == SQLITE_OK && i < scored; ++i) {
    const double freq = freqs[static_cast<size_t>(i)];
    score += weights->idf[static_cast<size_t>(i)] *
             ((freq * (k1 + 1.0)) / (freq + k1 * (1 - b + b * D / weights->average_length)));
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_double(ctx, -1.0 * score);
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

Bm25Weights bm25_weights(const PhraseStatistics& statistics, int first_phrase) {
  Bm25Weights weights;
  weights.average_length = static_cast<double>(statistics.words) / static_cast<double>(statistics.rows);
  weights.first_phrase = first_phrase;
  for (int64_t matched : statistics.phrase_rows) weights.idf.push_back(bm25_idf(statistics.rows, matched));
  return weights;
}

sql::SqlResult<void> register_phrase_scoring(sql::Connection& connection) {
  sqlite3* db = connection.raw();
  if (sqlite3_get_clientdata(db, kRegisteredMark) != nullptr) return {};
  auto api = fts5_of(connection);
  if (!api) return std::unexpected(api.error());
  for (auto [name, function] : {std::pair{"korvane_phrase_statistics", &phrase_statistics},
                                std::pair{"korvane_bm25", &bm25_of_phrases}}) {
    if (const int rc = (*api)->xCreateFunction(*api, name, nullptr, function, nullptr); rc != SQLITE_OK) {
      return sql::sql_failure(rc, std::string("could not register ") + name);
    }
  }
  static int mark = 1;
  if (const int rc = sqlite3_set_clientdata(db, kRegisteredMark, &mark, nullptr); rc != SQLITE_OK) {
    return std::unexpected(connection.last_error(rc));
  }
  return {};
}

}  // namespace korvane
