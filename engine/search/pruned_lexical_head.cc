#include "engine/search/pruned_lexical_head.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <unordered_set>

#include "engine/search/phrase_scoring.h"
#include "engine/search/rank_order_head.h"

namespace korvane {

namespace {

std::atomic<bool> pruning_enabled{true};
std::atomic<uint64_t> heads_pruned{0};
std::atomic<uint64_t> heads_not_pruned{0};

// A round whose rows to read (as the phrases' row counts add them up) would be more than
// this share of all the phrases' rows costs about what ranking every match costs.
constexpr double kMostReadShare = 0.5;
// The first round reads the rarest phrases up to this many rows per body asked for.
constexpr uint64_t kFirstRoundRowsPerBody = 2;
// Scores and bounds are sums of up to a few hundred terms, each rounded: a bound must
// fall short of the threshold by more than their rounding.
constexpr double kBoundMargin = 1e-9;

struct Candidate {
  SearchHit hit;
  int64_t key = 0;                 // total order of the score
  std::optional<bool> accepted;    // asked once
};

std::string joined(std::span<const std::string> phrases, std::span<const size_t> which) {
  std::string out;
  for (size_t i : which) {
    if (!out.empty()) out += " OR ";
    out += phrases[i];
  }
  return out;
}

sql::SqlResult<std::optional<PhraseStatistics>> read_statistics(sql::Connection& connection,
                                                                const PrunedHeadStatements& statements,
                                                                std::string_view expression) {
  auto stmt = connection.prepare_cached(statements.statistics);
  if (!stmt) return std::unexpected(stmt.error());
  PhraseStatistics statistics;
  if (auto bound = stmt->bind_text(1, expression); !bound) return std::unexpected(bound.error());
  if (const int rc = sqlite3_bind_pointer(stmt->raw(), 2, &statistics, kPhraseStatisticsType, nullptr);
      rc != SQLITE_OK) {
    return std::unexpected(connection.last_error(rc));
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

  sql::SqlResult<std::optional<std::vector<SearchHit>>> run() {
    auto statistics = read_statistics(connection_, statements_, input_.fts_query);
    if (!statistics) return std::optional<std::vector<SearchHit>>{};
    if (!*statistics) return std::optional<std::vector<SearchHit>>{std::vector<SearchHit>{}};
    const PhraseStatistics& stats = **statistics;
    const size_t m = input_.phrases.size();
    if (stats.phrase_rows.size() != m || stats.rows <= 0) return std::optional<std::vector<SearchHit>>{};
    order_phrases(stats);

    size_t done = 0;  // the rarest `done` phrases' rows are read
    size_t next = first_round_end();
    while (true) {
      if (!worth_reading(done, next)) return std::optional<std::vector<SearchHit>>{};
      auto read = read_rows(stats, done, next);
      if (!read) return std::optional<std::vector<SearchHit>>{};
      done = next;
      auto walked = walk();
      if (!walked) return std::unexpected(walked.error());
      const std::optional<double> threshold = *walked;  // the head's worst score, positive
      if (done == m || (threshold && clears(rest_bound_[done], *threshold))) return std::optional{take_head()};
      next = threshold ? end_clearing(done, *threshold) : end_doubling(done);
    }
  }

 private:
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

  static bool clears(double bound, double threshold) { return bound * (1.0 + kBoundMargin) < threshold; }

  // The fewest phrases past `done` whose rest bound clears the threshold.
  size_t end_clearing(size_t done, double threshold) const {
    size_t end = done + 1;
    while (end < order_.size() && !clears(rest_bound_[end], threshold)) ++end;
    return end;
  }

  // Without a full head: at least twice the rows read so far.
  size_t end_doubling(size_t done) const {
    size_t end = done + 1;
    while (end < order_.size() && rows_before_[end] < 2 * rows_before_[done]) ++end;
    return end;
  }

  // Reads and scores the rows that hold one of the phrases done..next and none before.
  sql::SqlResult<void> read_rows(const PhraseStatistics& stats, size_t done, size_t next) {
    const std::span<const size_t> fresh(order_.data() + done, next - done);
    const std::span<const size_t> read(order_.data(), done);
    std::string expression = "(" + joined(input_.phrases, fresh) + ")";
    if (done > 0) expression = "(" + expression + " NOT (" + joined(input_.phrases, read) + "))";
    expression += " AND (" + std::string(input_.fts_query) + ")";
    const Bm25Weights weights = bm25_weights(stats, static_cast<int>(next));

    auto stmt = connection_.prepare_cached(statements_.scored);
    if (!stmt) return std::unexpected(stmt.error());
    if (auto bound = stmt->bind_text(1, expression); !bound) return std::unexpected(bound.error());
    if (statements_.with_instant) {
      if (auto bound = stmt->bind_int64(2, input_.instant); !bound) return std::unexpected(bound.error());
    }
    if (const int rc = sqlite3_bind_pointer(stmt->raw(), 3, const_cast<Bm25Weights*>(&weights), kBm25WeightsType,
                                            nullptr);
        rc != SQLITE_OK) {
      return std::unexpected(connection_.last_error(rc));
    }
    while (true) {
      auto row = stmt->step();
      if (!row) {
        (void)stmt->reset();
        return std::unexpected(row.error());
      }
      if (!*row) break;
      auto hit = read_row_(*stmt);
      if (!hit) {
        (void)stmt->reset();
        return sql::sql_failure(sql::SqliteError::kNotSqlite, "unreadable row");
      }
      const int64_t key = total_order_key(hit->score);
      candidates_.push_back(Candidate{std::move(*hit), key, std::nullopt});
    }
    (void)stmt->reset();
    std::sort(candidates_.begin(), candidates_.end(), [](const Candidate& a, const Candidate& b) {
      if (a.key != b.key) return a.key < b.key;
      return a.hit.write_cursor < b.hit.write_cursor;
    });
    return {};
  }

  // Walks the rows read in the arm's order, accepting them, up to the one that completes
  // the head: its score (positive) when the head is full, nothing otherwise.
  sql::SqlResult<std::optional<double>> walk() {
    std::unordered_set<std::string_view> seen;
    head_end_ = 0;
    for (size_t i = 0; i < candidates_.size(); ++i) {
      Candidate& candidate = candidates_[i];
      if (!candidate.accepted) {
        bool accepted = true;
        if (accept_) {
          auto asked = accept_(candidate.hit);
          if (!asked) return std::unexpected(asked.error());
          accepted = *asked;
        }
        candidate.accepted = accepted;
      }
      head_end_ = i + 1;
      if (!*candidate.accepted) continue;
      seen.insert(candidate.hit.body);
      if (seen.size() >= bodies_) return std::optional<double>{-candidate.hit.score};
    }
    return std::optional<double>{};
  }

  std::vector<SearchHit> take_head() {
    std::vector<SearchHit> head;
    for (size_t i = 0; i < head_end_; ++i) {
      if (*candidates_[i].accepted) head.push_back(std::move(candidates_[i].hit));
    }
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
  std::vector<Candidate> candidates_;
  size_t head_end_ = 0;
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
