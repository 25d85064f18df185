/*
 * Scores a given set of candidate rows against a full-text query and returns the visible hits in
 * score order, up to a reach. candidate_lexical_head registers an FTS5 auxiliary function. run
 * then reads the candidates' rowids and write cursors and runs that function once, filling a
 * CandidatePhrases with table-wide counts and per-candidate phrase frequencies. It computes BM25
 * scores from those counts and sorts them, then walks the sorted rows, hydrating 64 at a time and
 * passing each visible one through the acceptor. A null answer is returned when there are no
 * phrases, when the function cannot be registered, when SQLite refuses a statement, or when the
 * counted phrases differ from the input's.
 */
#include "engine/search/candidate_lexical_head.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>
#include <unordered_set>

#include "engine/search/phrase_scoring.h"
#include "engine/search/rank_order_head.h"
#include "engine/store/cursor_set.h"

namespace korvane {

namespace {

// A tally of heads answered with a hit list, read by candidate_heads_read.
std::atomic<uint64_t> heads_read{0};

// sqlite3_value_pointer returns the pointer only when it was bound with this same type string.
constexpr char kPhrasesType[] = "korvane_candidate_phrases";
constexpr size_t kHydrationBatch = 64;
// The column of the rows statement that holds the rowid keying the score lookup.
constexpr int kRowidColumn = 6;

// What korvane_candidate_phrases fills: the table's rows and words, each phrase's row
// count, and each candidate's frequency of each phrase and its words.
struct CandidatePhrases {
  std::vector<int64_t> rowids;  // the candidates' rowids, ascending (given)
  int64_t rows = 0;
  int64_t words = 0;
  // Per phrase, the rows of the whole table that hold it; this gives each phrase's idf.
  std::vector<int64_t> phrase_rows;
  std::vector<uint32_t> frequency;  // [candidate * phrases + phrase]
  std::vector<int64_t> words_of;    // per candidate; -1 until met
};

struct Reading {
  CandidatePhrases* out;
  size_t phrase;
  size_t phrases;
};

// Counts the current row of a one-phrase query, and takes a candidate's frequency and size.
int count_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* reading_ptr) {
  auto* reading = static_cast<Reading*>(reading_ptr);
  CandidatePhrases& out = *reading->out;
  // Every row the phrase query visits is counted, candidate or not, because idf needs the
  // table-wide row frequency.
  ++out.phrase_rows[reading->phrase];
  const int64_t rowid = api->xRowid(fts);
  // The binary search relies on rowids being ascending, which score ensures before binding.
  const auto at = std::lower_bound(out.rowids.begin(), out.rowids.end(), rowid);
  if (at == out.rowids.end() || *at != rowid) return SQLITE_OK;
  const size_t candidate = static_cast<size_t>(at - out.rowids.begin());
  uint32_t frequency = 0;
  int last_end = 0;
  if (const int rc = phrase_instances(api, fts, frequency, last_end); rc != SQLITE_OK) return rc;
  out.frequency[candidate * reading->phrases + reading->phrase] = frequency;
  // Read once per candidate: column -1 gives the row's token total over all columns, the same for
  // every phrase.
  if (out.words_of[candidate] < 0) {
    int words = 0;
    if (const int rc = api->xColumnSize(fts, -1, &words); rc != SQLITE_OK) return rc;
    out.words_of[candidate] = words;
  }
  return SQLITE_OK;
}

void candidate_phrases(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                       sqlite3_value** argv) {
  // The output is taken only from exactly one argument bound with kPhrasesType.
  auto* out = argc == 1 ? static_cast<CandidatePhrases*>(sqlite3_value_pointer(argv[0], kPhrasesType)) : nullptr;
  if (out == nullptr) {
    sqlite3_result_error(ctx, "korvane_candidate_phrases takes its output as its one argument", -1);
    return;
  }
  sqlite3_int64 rows = 0;
  sqlite3_int64 words = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &words);
  // A negative phrase count is treated as zero.
  const size_t phrases = static_cast<size_t>(std::max(api->xPhraseCount(fts), 0));
  out->phrase_rows.assign(phrases, 0);
  out->frequency.assign(out->rowids.size() * phrases, 0);
  // Resets every array, so -1 in words_of always means no phrase query reached that candidate.
  out->words_of.assign(out->rowids.size(), -1);
  for (size_t i = 0; rc == SQLITE_OK && i < phrases; ++i) {
    Reading reading{out, i, phrases};
    rc = api->xQueryPhrase(fts, static_cast<int>(i), &reading, count_row);
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  // rows and words are stored only when every phrase query succeeded.
  out->rows = rows;
  out->words = words;
  sqlite3_result_int(ctx, 1);
}

// A candidate row of the table: its rowid and write cursor, and once scored its score.
struct Row {
  int64_t rowid = 0;
  int64_t write_cursor = 0;
  double score = 0;
  int64_t key = 0;  // total order of the score
};

using Answer = std::optional<std::vector<SearchHit>>;

class CandidateHead {
 public:
  CandidateHead(sql::Connection& connection, const CandidateHeadStatements& statements, const LexicalInput& input,
                const LexicalReach& reach, const LexicalRowReader& read_row, const HitAcceptor& accept)
      : connection_(connection),
        statements_(statements),
        input_(input),
        reach_(reach),
        read_row_(read_row),
        accept_(accept) {}

  sql::SqlResult<Answer> run(std::span<const int64_t> cursors) {
    auto rows = table_rows(cursors);
    if (!rows) return refused(rows.error());
    // No candidate rows gives a known empty list, not a null answer.
    if (rows->empty()) return Answer{std::vector<SearchHit>{}};
    auto matched = score(std::move(*rows));
    if (!matched) return refused(matched.error());
    if (!*matched) return Answer{};
    return walk(**matched);
  }

 private:
  // A statement SQLite refuses leaves the arm to read as without candidates; any other
  // failure is the search's.
  static sql::SqlResult<Answer> refused(const sql::SqliteError& error) {
    if (sql::statement_refused(error)) return Answer{};
    return std::unexpected(error);
  }

  sql::SqlResult<std::vector<Row>> table_rows(std::span<const int64_t> cursors) {
    auto stmt = connection_.prepare_cached(statements_.rowids);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, cursor_set_json(cursors)); !bound) return std::unexpected(bound.error());
    std::vector<Row> rows;
    auto read = stmt->each_row([&]() -> sql::SqlResult<void> {
      // A row whose two columns are not both integers is skipped.
      if (stmt->column_type(0) == sql::kColumnInteger && stmt->column_type(1) == sql::kColumnInteger) {
        rows.push_back(Row{stmt->column_int64(0), stmt->column_int64(1)});
      }
      return {};
    });
    if (!read) return std::unexpected(read.error());
    return rows;
  }

  // The rows the query matches, scored and in the arm's order; none when the query's
  // phrases are not those the function counts.
  sql::SqlResult<std::optional<std::vector<Row>>> score(std::vector<Row> rows) {
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.rowid < b.rowid; });
    CandidatePhrases counts;
    for (const Row& row : rows) counts.rowids.push_back(row.rowid);
    auto stmt = connection_.prepare_cached(statements_.phrases);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, input_.fts_query); !bound) return std::unexpected(bound.error());
    // No destructor is given because counts lives on this stack frame until after the step and
    // reset below.
    if (const int rc = sqlite3_bind_pointer(stmt->raw(), 2, &counts, kPhrasesType, nullptr); rc != SQLITE_OK) {
      return std::unexpected(connection_.last_error(rc));
    }
    auto found = stmt->step();
    (void)stmt->reset();
    if (!found) return std::unexpected(found.error());
    if (!*found) return std::optional<std::vector<Row>>{std::vector<Row>{}};  // nothing matches
    const size_t phrases = counts.phrase_rows.size();
    // Zero rows also guards the division below; a phrase count other than the input's makes the
    // scores unusable, so the answer is none.
    if (phrases != input_.phrases.size() || counts.rows <= 0) return std::optional<std::vector<Row>>{};
    // For example, 1,000 words over 50 rows gives an average of 20.
    const double average_length = static_cast<double>(counts.words) / static_cast<double>(counts.rows);
    std::vector<double> idf;
    for (int64_t phrase_rows : counts.phrase_rows) idf.push_back(bm25_idf(counts.rows, phrase_rows));
    std::vector<Row> matched;
    for (size_t c = 0; c < rows.size(); ++c) {
      if (counts.words_of[c] < 0) continue;  // holds no phrase: the query does not match it
      double positive = 0.0;
      for (size_t p = 0; p < phrases; ++p) {
        const uint32_t frequency = counts.frequency[c * phrases + p];
        if (frequency == 0) continue;
        positive += bm25_term(idf[p], static_cast<double>(frequency), static_cast<double>(counts.words_of[c]),
                              average_length);
      }
      Row row = rows[c];
      // Negated so that the best row sorts first; positive 3.2 becomes -3.2, ahead of -1.5.
      row.score = -1.0 * positive;
      row.key = total_order_key(row.score);
      matched.push_back(row);
    }
    std::sort(matched.begin(), matched.end(), [](const Row& a, const Row& b) {
      if (a.key != b.key) return a.key < b.key;
      // Ties fall to the write cursor compared as unsigned, then to the rowid, which gives a total
      // order.
      if (a.write_cursor != b.write_cursor) return static_cast<uint64_t>(a.write_cursor) < static_cast<uint64_t>(b.write_cursor);
      return a.rowid < b.rowid;
    });
    return std::optional<std::vector<Row>>{std::move(matched)};
  }

  // Reads the rows from `at` on whole, kHydrationBatch at a time: the visible ones, by
  // rowid, with their scores.
  sql::SqlResult<void> hydrate(const std::vector<Row>& rows, size_t at) {
    // For example, at = 130 with 200 rows reads rows 130 to 193.
    const size_t end = std::min(rows.size(), at + kHydrationBatch);
    std::vector<int64_t> rowids;
    std::unordered_map<int64_t, double> scores;
    for (size_t i = at; i < end; ++i) {
      rowids.push_back(rows[i].rowid);
      scores.emplace(rows[i].rowid, rows[i].score);
    }
    // Set before the read, so walk asks for the next batch only once it passes this one.
    hydrated_to_ = end;
    auto stmt = connection_.prepare_cached(statements_.rows);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, cursor_set_json(rowids)); !bound) return std::unexpected(bound.error());
    // The instant is bound only when the rows statement takes it as ?2.
    if (statements_.with_instant) {
      if (auto bound = stmt->bind_int64(2, input_.instant); !bound) return std::unexpected(bound.error());
    }
    return stmt->each_row([&]() -> sql::SqlResult<void> {
      if (stmt->column_type(0) == sql::kColumnNull) return {};  // its canonical row is gone: never a hit
      auto hit = read_row_(*stmt);
      if (!hit || stmt->column_type(kRowidColumn) != sql::kColumnInteger) return {};  // unreadable: skipped
      const auto score = scores.find(stmt->column_int64(kRowidColumn));
      // A returned rowid outside this batch has no score and is dropped.
      if (score == scores.end()) return {};
      hit->score = score->second;
      visible_.emplace(score->first, std::move(*hit));
      return {};
    });
  }

  // The accepted visible rows in order, up to the reach.
  sql::SqlResult<Answer> walk(const std::vector<Row>& rows) {
    std::vector<SearchHit> head;
    std::unordered_set<std::string> bodies;
    for (size_t i = 0; i < rows.size(); ++i) {
      // The body reach counts distinct bodies, so hits that repeat a body do not use it up.
      if (reach_.bodies && bodies.size() >= *reach_.bodies) break;
      if (reach_.rows && head.size() >= *reach_.rows) break;
      // Hydration is lazy, so rows past the reach are never read.
      if (i >= hydrated_to_) {
        if (auto ok = hydrate(rows, i); !ok) return refused(ok.error());
      }
      auto hit = visible_.find(rows[i].rowid);
      // Rows absent from visible_ (gone, unreadable or unscored) take no place in the head.
      if (hit == visible_.end()) continue;
      if (accept_) {
        auto accepted = accept_(hit->second);
        // An acceptor error fails the search itself and is not turned into a null answer by
        // refused.
        if (!accepted) return std::unexpected(accepted.error());
        if (!*accepted) continue;
      }
      bodies.insert(hit->second.body);
      head.push_back(std::move(hit->second));
      // The hit is moved out and erased, so each rowid gives at most one hit.
      visible_.erase(hit);
    }
    return Answer{std::move(head)};
  }

  sql::Connection& connection_;
  const CandidateHeadStatements& statements_;
  const LexicalInput& input_;
  const LexicalReach& reach_;
  const LexicalRowReader& read_row_;
  const HitAcceptor& accept_;
  std::unordered_map<int64_t, SearchHit> visible_;
  size_t hydrated_to_ = 0;
};

}  // namespace

sql::SqlResult<std::optional<std::vector<SearchHit>>> candidate_lexical_head(
    sql::Connection& connection, const CandidateHeadStatements& statements, const LexicalInput& input,
    std::span<const int64_t> cursors, const LexicalReach& reach, const LexicalRowReader& read_row,
    const HitAcceptor& accept) {
  if (input.phrases.empty()) return Answer{};
  // Phrases but no cursors gives an empty list; an empty phrase list gives a null answer.
  if (cursors.empty()) return Answer{std::vector<SearchHit>{}};
  if (auto registered = register_fts5_function(connection, "korvane_candidate_phrases", &candidate_phrases);
      !registered) {
    return Answer{};
  }
  auto head = CandidateHead(connection, statements, input, reach, read_row, accept).run(cursors);
  // Counted only when the answer is a list, not when it is null or an error.
  if (head && *head) heads_read.fetch_add(1, std::memory_order_relaxed);
  return head;
}

uint64_t candidate_heads_read() { return heads_read.load(); }

}  // namespace korvane
