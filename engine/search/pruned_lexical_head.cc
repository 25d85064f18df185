#include "engine/search/pruned_lexical_head.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <unordered_map>
#include <unordered_set>

#include "engine/search/phrase_scoring.h"
#include "engine/search/rank_order_head.h"

namespace korvane {

namespace {

std::atomic<bool> pruning_enabled{true};
std::atomic<uint64_t> heads_pruned{0};
std::atomic<uint64_t> heads_not_pruned{0};

// A first round whose rows (as the phrases' row counts add them up) would be more than
// this share of all the phrases' rows, each scored, costs about what ranking every match
// costs.
constexpr double kMostReadShare = 0.5;
// What finding a row with the whole query costs, in rows found without it.
constexpr double kQueryRowCost = 4.0;
// The last round reads the table in slices of rowids, one per this many rows of its
// phrases, at most kLastRoundSlices.
constexpr double kLastRoundSliceRows = 4'000;
constexpr uint64_t kLastRoundSlices = 8;
// The first round reads the rarest phrases up to this many rows per body asked for.
constexpr uint64_t kFirstRoundRowsPerBody = 4;
// Rows read whole in one statement, and the column that gives each one's rowid.
constexpr size_t kHydrationBatch = 64;
constexpr int kRowidColumn = 6;

// A row of the full-text table that may enter the head: its rowid and score.
struct Scored {
  int64_t rowid = 0;
  double score = 0;
  int64_t key = 0;  // total order of the score
};

// A row read whole: the arm's hit, or nothing when the view hides it; accepted once asked.
struct Hydrated {
  std::optional<SearchHit> hit;
  std::optional<bool> accepted;
};

std::string joined(std::span<const std::string> phrases, std::span<const size_t> which) {
  std::string out;
  for (size_t i : which) {
    if (!out.empty()) out += " OR ";
    out += phrases[i];
  }
  return out;
}

sql::SqlResult<void> bind_pointer(sql::Connection& connection, sql::Statement& stmt, int index, void* pointer,
                                  const char* type) {
  if (const int rc = sqlite3_bind_pointer(stmt.raw(), index, pointer, type, nullptr); rc != SQLITE_OK) {
    return std::unexpected(connection.last_error(rc));
  }
  return {};
}

sql::SqlResult<std::optional<PhraseStatistics>> read_statistics(sql::Connection& connection,
                                                                const PrunedHeadStatements& statements,
                                                                std::string_view expression) {
  auto stmt = connection.prepare_cached(statements.statistics);
  if (!stmt) return std::unexpected(stmt.error());
  PhraseStatistics statistics;
  if (auto bound = stmt->bind_text(1, expression); !bound) return std::unexpected(bound.error());
  if (auto bound = bind_pointer(connection, *stmt, 2, &statistics, kPhraseStatisticsType); !bound) {
    return std::unexpected(bound.error());
  }
  auto row = stmt->step();
  (void)stmt->reset();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<PhraseStatistics>{};  // nothing matches
  return std::optional<PhraseStatistics>{std::move(statistics)};
}

class PrunedHead {
 public:
  PrunedHead(sql::Connection& connection, const PrunedHeadStatements& statements, const LexicalInput& input,
             uint64_t bodies, const LexicalRowReader& read_row, const HitAcceptor& accept)
      : connection_(connection),
        statements_(statements),
        input_(input),
        bodies_(bodies),
        read_row_(read_row),
        accept_(accept) {}

  // Nothing when not pruned; an error of the acceptor, or of the file (a failure that
  // another form of the statements would meet too, sql::statement_refused); else the head.
  sql::SqlResult<std::optional<std::vector<SearchHit>>> run() {
    auto head = attempt();
    if (head && !*head && file_failure_) return std::unexpected(*file_failure_);
    return head;
  }

 private:
  using Answer = std::optional<std::vector<SearchHit>>;

  // Keeps a failure that is not the statement's own, which ends the search: the pruned
  // head is then not tried on with another form.
  void note(const sql::SqliteError& error) {
    if (!sql::statement_refused(error) && !file_failure_) file_failure_ = error;
  }

  Answer attempt_failed(const sql::SqliteError& error) {
    note(error);
    return Answer{};
  }

  sql::SqlResult<Answer> attempt() {
    auto statistics = read_statistics(connection_, statements_, input_.fts_query);
    if (!statistics) return attempt_failed(statistics.error());
    if (!*statistics) return Answer{std::vector<SearchHit>{}};
    const PhraseStatistics& stats = **statistics;
    const size_t m = input_.phrases.size();
    if (stats.phrase_rows.size() != m || stats.rows <= 0) return Answer{};
    order_phrases(stats);

    size_t done = 0;  // the rows of the rarest `done` phrases are read
    size_t next = first_round_end();
    if (!worth_reading(0, next)) return Answer{};
    double threshold = 0;
    while (true) {
      if (next == m && threshold > 0) {
        // The last round, in slices of rowids: the threshold rises after each slice.
        auto last = read_the_rest(stats, done, threshold);
        if (!last && failed_acceptor_) return std::unexpected(last.error());
        if (!last) return attempt_failed(last.error());
        if (!*last) return Answer{};
        return Answer{take_head()};
      }
      if (!score_rows(stats, done, next, threshold, nullptr)) return Answer{};
      done = next;
      auto walked = walk();
      if (!walked) {
        if (failed_acceptor_) return std::unexpected(walked.error());
        return attempt_failed(walked.error());
      }
      const std::optional<double> worst = *walked;  // the head's worst score, positive
      if (done == m || (worst && bound_clears(rest_bound_[done], *worst))) return Answer{take_head()};
      if (worst) threshold = *worst;
      next = worst ? end_clearing(done, *worst) : end_doubling(done);
      // The phrases the threshold still needs, with the whole query, unless reading all the
      // phrases left without it costs less: a row found with the whole query costs about
      // kQueryRowCost rows found without it (each steps through the entries of every
      // phrase of the query up to it).
      if (kQueryRowCost * (rows_before_[next] - rows_before_[done]) > rows_before_[m] - rows_before_[done]) next = m;
    }
  }

  // The phrases by their rows, rarest first (ties in query order), their bounds added up
  // from the most common, and their rows added up from the rarest.
  void order_phrases(const PhraseStatistics& stats) {
    const size_t m = stats.phrase_rows.size();
    order_.resize(m);
    std::iota(order_.begin(), order_.end(), size_t{0});
    std::stable_sort(order_.begin(), order_.end(),
                     [&](size_t a, size_t b) { return stats.phrase_rows[a] < stats.phrase_rows[b]; });
    rest_bound_.assign(m + 1, 0.0);
    for (size_t j = m; j-- > 0;) {
      rest_bound_[j] = rest_bound_[j + 1] + bm25_phrase_bound(bm25_idf(stats.rows, stats.phrase_rows[order_[j]]));
    }
    rows_before_.assign(m + 1, 0.0);
    for (size_t j = 0; j < m; ++j) {
      rows_before_[j + 1] = rows_before_[j] + static_cast<double>(stats.phrase_rows[order_[j]]);
    }
  }

  size_t first_round_end() const {
    const double wanted = static_cast<double>(bodies_) * static_cast<double>(kFirstRoundRowsPerBody);
    size_t end = 1;
    while (end < order_.size() && rows_before_[end] < wanted) ++end;
    return end;
  }

  // The rows of phrases done..next against what every match costs.
  bool worth_reading(size_t done, size_t next) const {
    return rows_before_[next] - rows_before_[done] <= kMostReadShare * rows_before_.back();
  }

  static bool bound_clears(double bound, double threshold) { return bound * (1.0 + kBm25BoundMargin) < threshold; }

  // The fewest phrases past `done` whose rest bound clears the threshold.
  size_t end_clearing(size_t done, double threshold) const {
    size_t end = done + 1;
    while (end < order_.size() && !bound_clears(rest_bound_[end], threshold)) ++end;
    return end;
  }

  // Without a full head: at least twice the rows read so far.
  size_t end_doubling(size_t done) const {
    size_t end = done + 1;
    while (end < order_.size() && rows_before_[end] < 2 * rows_before_[done]) ++end;
    return end;
  }

  // Scores the rows that hold one of the phrases done..next and none before, leaving out
  // those that cannot reach the threshold (a head's worst score, or 0 for none yet).
  //  - Some of the phrases left: "(fresh) NOT (read) AND (query)", so each row is scored
  //    with every phrase of the query.
  //  - All of them: "(left) NOT (read)" with the phrases left in the query's order. A row
  //    found holds none of the phrases read, which add nothing to its score: its score is
  //    that of the phrases left, and the whole query's phrases need not be stepped
  //    through.
  bool score_rows(const PhraseStatistics& stats, size_t done, size_t next, double threshold,
                  const std::pair<int64_t, int64_t>* rowids) {
    const std::span<const size_t> read(order_.data(), done);
    std::vector<size_t> fresh(order_.begin() + static_cast<std::ptrdiff_t>(done),
                              order_.begin() + static_cast<std::ptrdiff_t>(next));
    const bool all_left = next == order_.size();
    if (all_left) std::sort(fresh.begin(), fresh.end());
    std::string expression = "(" + joined(input_.phrases, fresh) + ")";
    if (done > 0) expression = "(" + expression + " NOT (" + joined(input_.phrases, read) + "))";
    Bm25Weights weights;
    if (all_left) {
      weights.average_length = static_cast<double>(stats.words) / static_cast<double>(stats.rows);
      for (size_t phrase : fresh) weights.idf.push_back(bm25_idf(stats.rows, stats.phrase_rows[phrase]));
    } else {
      expression += " AND (" + std::string(input_.fts_query) + ")";
      weights = bm25_weights(stats, static_cast<int>(next));
    }
    weights.threshold = threshold;

    auto stmt = connection_.prepare_cached(rowids != nullptr ? statements_.scored_between : statements_.scored);
    if (!stmt) {
      note(stmt.error());
      return false;
    }
    if (!stmt->bind_text(1, expression) || !bind_pointer(connection_, *stmt, 2, &weights, kBm25WeightsType)) {
      return false;
    }
    if (rowids != nullptr && (!stmt->bind_int64(3, rowids->first) || !stmt->bind_int64(4, rowids->second))) {
      return false;
    }
    while (true) {
      auto row = stmt->step();
      if (!row) {
        note(row.error());
        (void)stmt->reset();
        return false;
      }
      if (!*row) break;
      if (stmt->column_type(1) == sql::kColumnNull) continue;  // below the threshold
      const double score = stmt->column_double(1);
      scored_.push_back(Scored{stmt->column_int64(0), score, total_order_key(score)});
    }
    (void)stmt->reset();
    std::sort(scored_.begin(), scored_.end(), [](const Scored& a, const Scored& b) {
      return a.key != b.key ? a.key < b.key : a.rowid < b.rowid;
    });
    return true;
  }

  // Reads the rows of the phrases past `done` in slices of the table's rowids, walking the
  // head after each (the threshold rises with it): true once all are read (the head is
  // then the walk's), false when a statement failed; an error of the acceptor.
  sql::SqlResult<bool> read_the_rest(const PhraseStatistics& stats, size_t done, double threshold) {
    auto ends = connection_.prepare_cached(statements_.rowid_span);
    if (!ends) {
      note(ends.error());
      return false;
    }
    auto row = ends->step();
    if (!row) note(row.error());
    if (!row || !*row || ends->column_type(0) != sql::kColumnInteger || ends->column_type(1) != sql::kColumnInteger) {
      (void)ends->reset();
      return false;
    }
    const int64_t first = ends->column_int64(0), last = ends->column_int64(1);
    (void)ends->reset();
    const double rows = rows_before_.back() - rows_before_[done];
    const uint64_t slices = std::clamp<uint64_t>(static_cast<uint64_t>(rows / kLastRoundSliceRows), 1, kLastRoundSlices);
    if (last < first) return false;
    // Offsets from the first rowid, in unsigned arithmetic: any span of 64-bit rowids fits.
    const uint64_t span = static_cast<uint64_t>(last) - static_cast<uint64_t>(first);
    const uint64_t width = span / slices + 1;
    const auto rowid_at = [&](uint64_t offset) { return static_cast<int64_t>(static_cast<uint64_t>(first) + offset); };
    for (uint64_t from = 0;; from += width) {
      const uint64_t to = std::min(span - from, width - 1) + from;
      const std::pair<int64_t, int64_t> rowids{rowid_at(from), rowid_at(to)};
      if (!score_rows(stats, done, order_.size(), threshold, &rowids)) return false;
      auto walked = walk();
      if (!walked) return std::unexpected(walked.error());
      if (*walked) threshold = std::max(threshold, **walked);
      if (to == span) break;
    }
    return true;
  }

  // The arm's row of the scored row at `at`, read once: nothing when the view hides it.
  // Rows are read kHydrationBatch at a time, in the order the walk meets them.
  sql::SqlResult<Hydrated*> hydrate(size_t at) {
    if (auto found = hydrated_.find(scored_[at].rowid); found != hydrated_.end()) return &found->second;
    std::string rowids = "[";
    std::unordered_map<int64_t, double> scores;
    for (size_t i = at; i < scored_.size() && scores.size() < kHydrationBatch; ++i) {
      if (hydrated_.contains(scored_[i].rowid)) continue;
      if (!scores.emplace(scored_[i].rowid, scored_[i].score).second) continue;
      if (rowids.size() > 1) rowids += ',';
      rowids += std::to_string(scored_[i].rowid);
    }
    rowids += ']';
    auto stmt = connection_.prepare_cached(statements_.rows);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, rowids); !bound) return std::unexpected(bound.error());
    if (statements_.with_instant) {
      if (auto bound = stmt->bind_int64(2, input_.instant); !bound) return std::unexpected(bound.error());
    }
    for (const auto& [rowid, score] : scores) hydrated_.try_emplace(rowid);  // hidden unless read below
    while (true) {
      auto found = stmt->step();
      if (!found) {
        (void)stmt->reset();
        return std::unexpected(found.error());
      }
      if (!*found) break;
      if (stmt->column_type(0) == sql::kColumnNull) continue;  // its node row is gone: never a hit
      auto hit = read_row_(*stmt);
      if (!hit || stmt->column_type(kRowidColumn) != sql::kColumnInteger) {
        (void)stmt->reset();
        return sql::sql_failure(sql::SqliteError::kNotSqlite, "unreadable row");
      }
      const auto score = scores.find(stmt->column_int64(kRowidColumn));
      if (score == scores.end()) continue;
      hit->score = score->second;
      hydrated_[score->first].hit = std::move(*hit);
    }
    (void)stmt->reset();
    return &hydrated_.at(scored_[at].rowid);
  }

  // Walks the scored rows in the arm's order (score, then write cursor within a score),
  // reading and accepting them, up to the one that completes the head: its score
  // (positive) when the head is full, nothing otherwise.
  sql::SqlResult<std::optional<double>> walk() {
    head_.clear();
    std::unordered_set<std::string_view> seen;
    std::vector<Hydrated*> tied;
    for (size_t i = 0; i < scored_.size();) {
      size_t end = i;
      tied.clear();
      for (; end < scored_.size() && scored_[end].key == scored_[i].key; ++end) {
        auto row = hydrate(end);
        if (!row) return std::unexpected(row.error());
        if ((*row)->hit) tied.push_back(*row);
      }
      std::sort(tied.begin(), tied.end(),
                [](const Hydrated* a, const Hydrated* b) { return a->hit->write_cursor < b->hit->write_cursor; });
      for (Hydrated* row : tied) {
        if (!row->accepted) {
          bool accepted = true;
          if (accept_) {
            auto asked = accept_(*row->hit);
            if (!asked) {
              failed_acceptor_ = true;
              return std::unexpected(asked.error());
            }
            accepted = *asked;
          }
          row->accepted = accepted;
        }
        if (!*row->accepted) continue;
        head_.push_back(&*row->hit);
        seen.insert(row->hit->body);
        if (seen.size() >= bodies_) return std::optional<double>{-row->hit->score};
      }
      i = end;
    }
    return std::optional<double>{};
  }

  std::vector<SearchHit> take_head() {
    std::vector<SearchHit> head;
    head.reserve(head_.size());
    for (const SearchHit* hit : head_) head.push_back(*hit);
    return head;
  }

  sql::Connection& connection_;
  const PrunedHeadStatements& statements_;
  const LexicalInput& input_;
  uint64_t bodies_;
  const LexicalRowReader& read_row_;
  const HitAcceptor& accept_;
  std::vector<size_t> order_;
  std::vector<double> rest_bound_;
  std::vector<double> rows_before_;
  std::vector<Scored> scored_;
  std::unordered_map<int64_t, Hydrated> hydrated_;
  std::vector<const SearchHit*> head_;
  bool failed_acceptor_ = false;
  std::optional<sql::SqliteError> file_failure_;
};

}  // namespace

sql::SqlResult<std::optional<std::vector<SearchHit>>> pruned_lexical_head(
    sql::Connection& connection, const PrunedHeadStatements& statements, const LexicalInput& input, uint64_t bodies,
    const LexicalRowReader& read_row, const HitAcceptor& accept) {
  if (!pruning_enabled.load() || bodies == 0 || input.phrases.size() < 2) return std::optional<std::vector<SearchHit>>{};
  if (!register_phrase_scoring(connection)) return std::optional<std::vector<SearchHit>>{};
  auto head = PrunedHead(connection, statements, input, bodies, read_row, accept).run();
  if (head) (*head ? heads_pruned : heads_not_pruned).fetch_add(1, std::memory_order_relaxed);
  return head;
}

void set_lexical_pruning(bool enabled) { pruning_enabled.store(enabled); }

LexicalPruningCounts lexical_pruning_counts() { return {heads_pruned.load(), heads_not_pruned.load()}; }

}  // namespace korvane
