#include "engine/search/pruned_lexical_head.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "engine/search/distinct_body_head.h"
#include "engine/search/phrase_scoring.h"
#include "engine/search/rank_order_head.h"

namespace korvane {

namespace {

std::atomic<bool> pruning_enabled{true};
std::atomic<uint64_t> most_phrase_rows{kMostPhraseRows};

struct Counts {
  std::atomic<uint64_t> pruned{0};
  std::atomic<uint64_t> not_pruned{0};
  std::atomic<uint64_t> phrase_rows{0};
  std::atomic<uint64_t> rows_scored{0};
  std::atomic<uint64_t> cursors_read{0};
  std::atomic<uint64_t> rows_read{0};
  std::atomic<uint64_t> most_array_bytes{0};
  std::atomic<uint64_t> most_hits{0};
  std::atomic<uint64_t> most_hit_bytes{0};
};
Counts counts;

void add_count(std::atomic<uint64_t>& counter, uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }
void raise_count(std::atomic<uint64_t>& counter, uint64_t n) {
  uint64_t seen = counter.load(std::memory_order_relaxed);
  while (seen < n && !counter.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}

// The first round scores the rows of the highest bounds, this many per body asked for
// (copies of a body and rows the view or a filter leaves out take their places too).
constexpr size_t kFirstRoundRowsPerBody = 8;
// Rowids per statement that reads sizes or write cursors; the column of the rowid in the
// statement that reads rows whole.
constexpr size_t kSizeBatch = 512;
constexpr int kRowidColumn = 6;

// A scored row: its rowid, score (as bm25() gives it: more negative is better) and the
// score's place in the total order.
struct Scored {
  int64_t rowid = 0;
  double score = 0;
  int64_t key = 0;
};

bool before(const Scored& a, const Scored& b) { return a.key != b.key ? a.key < b.key : a.rowid < b.rowid; }

std::string json_rowids(std::span<const int64_t> rowids) {
  std::string out = "[";
  for (int64_t rowid : rowids) {
    if (out.size() > 1) out += ',';
    out += std::to_string(rowid);
  }
  out += ']';
  return out;
}

// The rows of the expression's phrases into `found`: false when nothing matches.
sql::SqlResult<bool> read_phrase_rows(sql::Connection& connection, const PrunedHeadStatements& statements,
                                      std::string_view expression, PhraseRows& found) {
  auto stmt = connection.prepare_cached(statements.phrase_rows);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_text(1, expression); !bound) return std::unexpected(bound.error());
  if (const int rc = sqlite3_bind_pointer(stmt->raw(), 2, &found, kPhraseRowsType, nullptr); rc != SQLITE_OK) {
    return std::unexpected(connection.last_error(rc));
  }
  auto row = stmt->step();
  (void)stmt->reset();
  if (!row) return std::unexpected(row.error());
  return *row;
}

// What a head holds in proportion to the phrases' rows. A reader thread keeps it from one
// head to the next, up to kKeptHeadBytes of room: allocating and releasing a few
// megabytes for every search costs page faults that eight threads searching at once
// contend on.
struct Scratch {
  PhraseRows found;
  CandidateArrays arrays;
  bool in_use = false;

  size_t capacity_bytes() const { return found.capacity_bytes() + arrays.capacity_bytes(); }
};

// The thread's scratch while a head is found; a head found while another is being found
// on the same thread (an acceptor that searches) gets one of its own.
class ScratchLease {
 public:
  ScratchLease() : scratch_(kept().in_use ? own_ : kept()) { scratch_.in_use = true; }
  ~ScratchLease() {
    scratch_.in_use = false;
    if (scratch_.capacity_bytes() > kKeptHeadBytes) scratch_ = Scratch{};
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;
  Scratch& get() { return scratch_; }

 private:
  static Scratch& kept() {
    thread_local Scratch scratch;
    return scratch;
  }
  Scratch own_;
  Scratch& scratch_;
};

// A size record that cannot be read, or a matching row without one, is damage to the
// full-text table, as FTS5 itself reports it.
sql::SqliteError damaged_sizes() {
  return sql::SqliteError{SQLITE_CORRUPT_VTAB, "a row's size record in the full-text table is damaged"};
}

class PrunedHead {
 public:
  PrunedHead(sql::Connection& connection, const PrunedHeadStatements& statements, const LexicalInput& input,
             uint64_t bodies, const LexicalRowReader& read_row, const HitAcceptor& accept, Scratch& scratch)
      : scratch_(scratch),
        connection_(connection),
        statements_(statements),
        input_(input),
        bodies_(bodies),
        read_row_(read_row),
        accept_(accept),
        head_(bodies) {}

  // Nothing when not pruned; an error of the acceptor, or of the file (a failure that
  // another form of the statements would meet too, sql::statement_refused); else the head.
  sql::SqlResult<std::optional<std::vector<SearchHit>>> run() {
    auto head = attempt();
    raise_count(counts.most_array_bytes, scratch_.capacity_bytes() + scored_.capacity() * sizeof(Scored));
    if (head && !*head && file_failure_) return std::unexpected(*file_failure_);
    return head;
  }

 private:
  using Answer = std::optional<std::vector<SearchHit>>;

  // Keeps a failure that is not the statement's own, which ends the search: the head is
  // then not tried on with another form.
  void note(const sql::SqliteError& error) {
    if (!sql::statement_refused(error) && !file_failure_) file_failure_ = error;
  }

  sql::SqlResult<Answer> attempt() {
    PhraseRows& found = scratch_.found;
    found.most_rows = most_phrase_rows.load();
    auto matched = read_phrase_rows(connection_, statements_, input_.fts_query, found);
    if (!matched) {
      note(matched.error());
      return Answer{};
    }
    if (!*matched) return Answer{std::vector<SearchHit>{}};
    if (!found.complete || found.phrase_count() != input_.phrases.size() || found.rows <= 0) return Answer{};
    add_count(counts.phrase_rows, found.all.size());
    HeadCandidates candidates(found, scratch_.arrays);
    auto done = find_head(candidates);
    if (!done) return std::unexpected(done.error());
    if (!*done) return Answer{};
    return Answer{head_.take()};
  }

  // True when the head is found, false when a statement or a size record failed (its
  // failure noted); an error of the acceptor.
  sql::SqlResult<bool> find_head(HeadCandidates& candidates) {
    memory::PageVector<uint32_t>& pool = candidates.pool();
    const auto higher = [&](uint32_t a, uint32_t b) { return candidates.higher(a, b); };
    // The phrases rarest first, built a few at a time, and the rows of the highest bounds
    // among them scored, four times as many each round, until the head is full.
    size_t wanted = static_cast<size_t>(std::min<uint64_t>(bodies_, 1u << 20)) * kFirstRoundRowsPerBody;
    while (!head_.full()) {
      candidates.build_rarest(wanted);
      if (pool.empty()) {
        if (candidates.all_built()) return true;  // every row is read: the head holds every accepted one
        continue;
      }
      const size_t take = std::min(wanted, pool.size());
      const auto end = pool.begin() + static_cast<std::ptrdiff_t>(take);
      if (take < pool.size()) std::nth_element(pool.begin(), end, pool.end(), higher);
      std::sort(pool.begin(), end, higher);
      auto done = process_slices(candidates, take);
      if (!done || !*done) return done;
      pool.erase(pool.begin(), end);
      wanted *= 4;
    }
    // The rows that may still reach the threshold, highest bound first, a slice at a time.
    std::erase_if(pool, [&](uint32_t c) { return bound_clears(candidates.bound(c), head_.threshold()); });
    candidates.build_reaching(head_.threshold());
    std::sort(pool.begin(), pool.end(), higher);
    return process_slices(candidates, pool.size());
  }

  // Scores, reads and takes into the head the first `count` candidates of the pool
  // (sorted by bound), a slice at a time, up to the first whose bound falls short of a
  // full head.
  sql::SqlResult<bool> process_slices(HeadCandidates& candidates, size_t count) {
    const memory::PageVector<uint32_t>& pool = candidates.pool();
    for (size_t from = 0; from < count; from += kHeadSliceRows) {
      size_t to = std::min(count, from + kHeadSliceRows);
      if (head_.full()) {
        if (bound_clears(candidates.bound(pool[from]), head_.threshold())) break;
        while (bound_clears(candidates.bound(pool[to - 1]), head_.threshold())) --to;
      }
      if (!score(candidates, std::span<const uint32_t>(pool.data() + from, to - from))) return false;
      auto done = take_scored();
      if (!done || !*done) return done;
    }
    return true;
  }

  // Scores the candidates (their lengths read from the table's sizes) into scored_, in the
  // arm's order; false when a statement or a size record fails.
  bool score(HeadCandidates& candidates, std::span<const uint32_t> which) {
    add_count(counts.rows_scored, which.size());
    order_.assign(which.begin(), which.end());
    std::sort(order_.begin(), order_.end(),
              [&](uint32_t a, uint32_t b) { return candidates.rowid(a) < candidates.rowid(b); });  // pages in order
    scored_.clear();
    auto stmt = connection_.prepare_cached(statements_.sizes);
    if (!stmt) {
      note(stmt.error());
      return false;
    }
    for (size_t from = 0; from < order_.size(); from += kSizeBatch) {
      const size_t to = std::min(order_.size(), from + kSizeBatch);
      rowids_.clear();
      for (size_t i = from; i < to; ++i) rowids_.push_back(candidates.rowid(order_[i]));
      if (auto bound = stmt->bind_text(1, json_rowids(rowids_)); !bound) {
        note(bound.error());
        return false;
      }
      size_t read = 0;
      while (true) {
        auto row = stmt->step();
        if (!row) {
          note(row.error());
          (void)stmt->reset();
          return false;
        }
        if (!*row) break;
        const int64_t rowid = stmt->column_int64(0);
        const auto at = std::lower_bound(rowids_.begin(), rowids_.end(), rowid);
        const auto* record = static_cast<const unsigned char*>(sqlite3_column_blob(stmt->raw(), 1));
        const auto words = fts_row_words(
            std::span<const unsigned char>(record, static_cast<size_t>(sqlite3_column_bytes(stmt->raw(), 1))),
            statements_.columns);
        if (at == rowids_.end() || *at != rowid || !words) {
          (void)stmt->reset();
          note(damaged_sizes());
          return false;
        }
        const uint32_t c = order_[from + static_cast<size_t>(at - rowids_.begin())];
        const double score = -1.0 * candidates.score(c, static_cast<double>(*words));
        scored_.push_back(Scored{rowid, score, total_order_key(score)});
        ++read;
      }
      (void)stmt->reset();
      if (read != to - from) {  // a row without its size record
        note(damaged_sizes());
        return false;
      }
    }
    std::sort(scored_.begin(), scored_.end(), before);
    return true;
  }

  // Takes the scored rows that may enter the head into it, best first: read whole a batch
  // at a time, up to the first row that falls past a full head's last row; the rows tied
  // with that row have their write cursors read first, and only those that come before it
  // are read whole.
  sql::SqlResult<bool> take_scored() {
    size_t i = 0;
    while (i < scored_.size()) {
      if (head_.full() && scored_[i].key > head_.end_key()) break;
      if (head_.full() && scored_[i].key == head_.end_key()) return take_tied(i);
      size_t end = i;
      while (end < scored_.size() && end - i < kHeadReadBatch &&
             (!head_.full() || scored_[end].key < head_.end_key())) {
        ++end;
      }
      auto done = read_whole(std::span<const Scored>(scored_.data() + i, end - i));
      if (!done || !*done) return done;
      i = end;
    }
    return true;
  }

  // The scored rows from `from` on that tie with a full head's last row: those whose write
  // cursor comes before its own, read whole in the order of their cursors.
  sql::SqlResult<bool> take_tied(size_t from) {
    const int64_t key = head_.end_key();
    size_t to = from;
    while (to < scored_.size() && scored_[to].key == key) ++to;
    auto cursors = read_cursors(std::span<const Scored>(scored_.data() + from, to - from));
    if (!cursors) return false;
    // Rows whose cursor cannot be read are read whole, which judges them.
    std::vector<std::pair<uint64_t, Scored>> tied;
    for (size_t i = from; i < to; ++i) {
      const auto cursor = cursors->find(scored_[i].rowid);
      const uint64_t at = cursor == cursors->end() ? 0 : cursor->second;
      if (head_.would_enter(key, at)) tied.emplace_back(at, scored_[i]);
    }
    std::sort(tied.begin(), tied.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Scored> batch;
    for (size_t i = 0; i < tied.size();) {
      batch.clear();
      for (; i < tied.size() && batch.size() < kHeadReadBatch; ++i) {
        if (head_.would_enter(key, tied[i].first)) batch.push_back(tied[i].second);
      }
      auto done = read_whole(batch);
      if (!done || !*done) return done;
    }
    return true;
  }

  // The write cursors of the rows (a row missing, or whose cursor is not an integer, is
  // left out); nothing when a statement failed (noted).
  std::optional<std::unordered_map<int64_t, uint64_t>> read_cursors(std::span<const Scored> rows) {
    add_count(counts.cursors_read, rows.size());
    std::unordered_map<int64_t, uint64_t> cursors;
    cursors.reserve(rows.size());
    auto stmt = connection_.prepare_cached(statements_.cursors);
    if (!stmt) {
      note(stmt.error());
      return std::nullopt;
    }
    for (size_t from = 0; from < rows.size(); from += kSizeBatch) {
      rowids_.clear();
      for (size_t i = from; i < std::min(rows.size(), from + kSizeBatch); ++i) rowids_.push_back(rows[i].rowid);
      std::sort(rowids_.begin(), rowids_.end());
      if (auto bound = stmt->bind_text(1, json_rowids(rowids_)); !bound) {
        note(bound.error());
        return std::nullopt;
      }
      while (true) {
        auto row = stmt->step();
        if (!row) {
          note(row.error());
          (void)stmt->reset();
          return std::nullopt;
        }
        if (!*row) break;
        if (stmt->column_type(1) != sql::kColumnInteger) continue;
        cursors.emplace(stmt->column_int64(0), static_cast<uint64_t>(stmt->column_int64(1)));
      }
      (void)stmt->reset();
    }
    return cursors;
  }

  // Reads the rows whole through the arm's statement, asks the acceptor about each one
  // that would enter the head, and takes the accepted ones into it. False when the
  // statement failed (noted); an error of the acceptor.
  sql::SqlResult<bool> read_whole(std::span<const Scored> rows) {
    if (rows.empty()) return true;
    add_count(counts.rows_read, rows.size());
    rowids_.clear();
    for (const Scored& row : rows) rowids_.push_back(row.rowid);
    std::sort(rowids_.begin(), rowids_.end());
    auto stmt = connection_.prepare_cached(statements_.rows);
    if (!stmt) {
      note(stmt.error());
      return false;
    }
    auto bound = stmt->bind_text(1, json_rowids(rowids_));
    if (bound && statements_.with_instant) bound = stmt->bind_int64(2, input_.instant);
    if (!bound) {
      note(bound.error());
      return false;
    }
    batch_.clear();
    while (true) {
      auto found = stmt->step();
      if (!found) {
        (void)stmt->reset();
        note(found.error());
        return false;
      }
      if (!*found) break;
      if (stmt->column_type(0) == sql::kColumnNull) continue;  // its node row is gone: never a hit
      auto hit = read_row_(*stmt);
      if (!hit || stmt->column_type(kRowidColumn) != sql::kColumnInteger) {
        (void)stmt->reset();
        note(sql::SqliteError{sql::SqliteError::kNotSqlite, "unreadable row"});
        return false;
      }
      const int64_t rowid = stmt->column_int64(kRowidColumn);
      const auto row = std::find_if(rows.begin(), rows.end(), [&](const Scored& r) { return r.rowid == rowid; });
      if (row == rows.end() || !head_.would_enter(row->key, hit->write_cursor)) continue;
      hit->score = row->score;
      batch_.push_back(HeadRow{row->key, std::move(*hit)});
    }
    (void)stmt->reset();
    size_t batch_bytes = 0;
    for (const HeadRow& row : batch_) batch_bytes += hit_bytes(row.hit);
    raise_count(counts.most_hits, head_.size() + batch_.size());
    raise_count(counts.most_hit_bytes, head_.bytes() + batch_bytes);
    if (accept_) {
      size_t kept = 0;
      for (size_t i = 0; i < batch_.size(); ++i) {
        auto accepted = accept_(batch_[i].hit);
        if (!accepted) return std::unexpected(accepted.error());
        if (!*accepted) continue;
        if (kept != i) batch_[kept] = std::move(batch_[i]);
        ++kept;
      }
      batch_.erase(batch_.begin() + static_cast<std::ptrdiff_t>(kept), batch_.end());
    }
    head_.add(batch_);
    return true;
  }

  Scratch& scratch_;
  sql::Connection& connection_;
  const PrunedHeadStatements& statements_;
  const LexicalInput& input_;
  uint64_t bodies_;
  const LexicalRowReader& read_row_;
  const HitAcceptor& accept_;
  DistinctBodyHead head_;
  // One slice's rows, reused from slice to slice.
  std::vector<uint32_t> order_;
  std::vector<Scored> scored_;
  std::vector<int64_t> rowids_;
  std::vector<HeadRow> batch_;
  std::optional<sql::SqliteError> file_failure_;
};

}  // namespace

sql::SqlResult<std::optional<std::vector<SearchHit>>> pruned_lexical_head(
    sql::Connection& connection, const PrunedHeadStatements& statements, const LexicalInput& input, uint64_t bodies,
    const LexicalRowReader& read_row, const HitAcceptor& accept) {
  if (!pruning_enabled.load() || bodies == 0 || input.phrases.empty()) return std::optional<std::vector<SearchHit>>{};
  if (!register_phrase_scoring(connection)) return std::optional<std::vector<SearchHit>>{};
  ScratchLease scratch;
  auto head = PrunedHead(connection, statements, input, bodies, read_row, accept, scratch.get()).run();
  if (head) add_count(*head ? counts.pruned : counts.not_pruned, 1);
  return head;
}

void set_lexical_pruning(bool enabled) { pruning_enabled.store(enabled); }

void set_lexical_pruning_row_limit(std::optional<uint64_t> rows) { most_phrase_rows.store(rows.value_or(kMostPhraseRows)); }

void reset_lexical_pruning_peaks() {
  counts.most_array_bytes.store(0);
  counts.most_hits.store(0);
  counts.most_hit_bytes.store(0);
}

LexicalPruningCounts lexical_pruning_counts() {
  return {counts.pruned.load(),       counts.not_pruned.load(),       counts.phrase_rows.load(),
          counts.rows_scored.load(),  counts.cursors_read.load(),     counts.rows_read.load(),
          counts.most_array_bytes.load(), counts.most_hits.load(), counts.most_hit_bytes.load()};
}

}  // namespace korvane
