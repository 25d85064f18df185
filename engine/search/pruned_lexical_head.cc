#include "engine/search/pruned_lexical_head.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <numeric>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "engine/search/phrase_scoring.h"
#include "engine/search/rank_order_head.h"

namespace korvane {

namespace {

std::atomic<bool> pruning_enabled{true};
std::atomic<uint64_t> heads_pruned{0};
std::atomic<uint64_t> heads_not_pruned{0};
std::atomic<uint64_t> phrase_rows_read{0};
std::atomic<uint64_t> rows_scored{0};

// The most rows all of a query's phrases may hold (32 MB of them) for the head to be
// pruned: past it the arm ranks every match rather than hold them all.
constexpr uint64_t kMostPhraseRows = uint64_t{1} << 21;
std::atomic<uint64_t> most_phrase_rows{kMostPhraseRows};

// The first round scores the rows of the highest bounds, this many per body asked for
// (copies of a body and rows the view or a filter leaves out take their places too).
constexpr size_t kFirstRoundRowsPerBody = 8;
// Rows whose bounds reach the threshold are scored this many at a time; the threshold
// rises after each slice.
constexpr size_t kSliceRows = 1024;
// Rowids per statement that reads sizes, and rows read whole in one statement (with the
// column that gives each one's rowid).
constexpr size_t kSizeBatch = 512;
constexpr size_t kHydrationBatch = 64;
constexpr int kRowidColumn = 6;

// A row of the full-text table that may enter the head: its rowid and score.
struct Scored {
  int64_t rowid = 0;
  double score = 0;
  int64_t key = 0;  // total order of the score
};

// A matching row: its phrases (entries first..first + count, by the expression's order)
// and the most it can score.
struct Candidate {
  int64_t rowid = 0;
  double bound = 0;
  uint32_t first = 0;
  uint32_t count = 0;
};

// A phrase a row holds, and how often.
struct Entry {
  uint32_t phrase = 0;
  uint32_t frequency = 0;
};

// A row read whole: the arm's hit, or nothing when the view hides it; accepted once asked.
struct Hydrated {
  std::optional<SearchHit> hit;
  std::optional<bool> accepted;
};

bool bound_clears(double bound, double threshold) { return bound * (1.0 + kBm25BoundMargin) < threshold; }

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

// What a head needs in proportion to the phrases' rows. A reader thread keeps it from one
// head to the next, up to kKeptScratchBytes of capacity: allocating and releasing a few
// megabytes for every search costs page faults that eight threads searching at once
// contend on.
struct Scratch {
  PhraseRows found;
  std::vector<Candidate> candidates;
  std::vector<Entry> entries;
  std::vector<uint32_t> pool;
  bool in_use = false;

  size_t capacity_bytes() const {
    size_t bytes = candidates.capacity() * sizeof(Candidate) + entries.capacity() * sizeof(Entry) +
                   pool.capacity() * sizeof(uint32_t);
    for (const std::vector<PhraseRow>& list : found.phrases) bytes += list.capacity() * sizeof(PhraseRow);
    return bytes;
  }
};
constexpr size_t kKeptScratchBytes = size_t{32} << 20;

// The thread's scratch while a head is found; a head found while another is being found
// on the same thread (an acceptor that searches) gets one of its own.
class ScratchLease {
 public:
  ScratchLease() : scratch_(kept().in_use ? own_ : kept()) {
    scratch_.in_use = true;
    scratch_.candidates.clear();
    scratch_.entries.clear();
    scratch_.pool.clear();
  }
  ~ScratchLease() {
    scratch_.in_use = false;
    if (scratch_.capacity_bytes() > kKeptScratchBytes) scratch_ = Scratch{};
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

class PrunedHead {
 public:
  PrunedHead(sql::Connection& connection, const PrunedHeadStatements& statements, const LexicalInput& input,
             uint64_t bodies, const LexicalRowReader& read_row, const HitAcceptor& accept, Scratch& scratch)
      : lists_(scratch.found.phrases),
        candidates_(scratch.candidates),
        entries_(scratch.entries),
        pool_(scratch.pool),
        found_(scratch.found),
        connection_(connection),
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

  // Keeps a failure that is not the statement's own, which ends the search: the head is
  // then not tried on with another form.
  void note(const sql::SqliteError& error) {
    if (!sql::statement_refused(error) && !file_failure_) file_failure_ = error;
  }

  sql::SqlResult<Answer> attempt() {
    found_.most_rows = most_phrase_rows.load();
    auto found = read_phrase_rows(connection_, statements_, input_.fts_query, found_);
    if (!found) {
      note(found.error());
      return Answer{};
    }
    if (!*found) return Answer{std::vector<SearchHit>{}};
    if (!found_.complete || lists_.size() != input_.phrases.size() || found_.rows <= 0) return Answer{};
    weigh();
    auto head = find_head();
    if (!head && failed_acceptor_) return std::unexpected(head.error());
    if (!head) note(head.error());
    if (!head || !*head) return Answer{};
    return Answer{take_head()};
  }

  // Each phrase's rows, inverse document frequency and the most it adds to any one row.
  void weigh() {
    const PhraseRows& found = found_;
    uint64_t read = 0;
    for (const std::vector<PhraseRow>& rows : lists_) read += rows.size();
    phrase_rows_read.fetch_add(read, std::memory_order_relaxed);
    average_length_ = static_cast<double>(found.words) / static_cast<double>(found.rows);
    for (const std::vector<PhraseRow>& rows : lists_) {
      const double idf = bm25_idf(found.rows, static_cast<int64_t>(rows.size()));
      double most = 0.0;
      for (const PhraseRow& row : rows) {
        most = std::max(most, bm25_term(idf, static_cast<double>(row.frequency),
                                        static_cast<double>(row.fewest_words), average_length_));
      }
      idf_.push_back(idf);
      most_.push_back(most);
    }
  }

  // The row's BM25 (positive) at `words` words: the exact score at its length, a bound at
  // fewer.
  double score_of(const Candidate& row, double words) const {
    double score = 0.0;
    for (uint32_t e = row.first; e < row.first + row.count; ++e) {
      const Entry& entry = entries_[e];
      score += bm25_term(idf_[entry.phrase], static_cast<double>(entry.frequency), words, average_length_);
    }
    return score;
  }

  // The first row of `list` at `from` or past it whose rowid is at least `rowid`.
  static size_t seek(const std::vector<PhraseRow>& list, size_t from, int64_t rowid) {
    size_t step = 1;
    size_t low = from;
    size_t high = from;
    while (high < list.size() && list[high].rowid < rowid) {
      low = high + 1;
      high += step;
      step *= 2;
    }
    high = std::min(high, list.size());
    return static_cast<size_t>(
        std::lower_bound(list.begin() + static_cast<std::ptrdiff_t>(low), list.begin() + static_cast<std::ptrdiff_t>(high),
                         rowid, [](const PhraseRow& row, int64_t id) { return row.rowid < id; }) -
        list.begin());
  }

  // Adds the row `rowid` as a candidate, its phrases looked up in the lists `looked`
  // (advancing `at`, one cursor per phrase, as rowids rise) besides the `held` ones already
  // known, unless it holds a phrase built before (it is a candidate already): true when
  // added.
  bool add_candidate(int64_t rowid, std::vector<Entry>& held, uint32_t fewest_words,
                     std::span<const uint32_t> looked, std::vector<size_t>& at) {
    for (uint32_t p : looked) {
      at[p] = seek(lists_[p], at[p], rowid);
      if (at[p] < lists_[p].size() && lists_[p][at[p]].rowid == rowid) {
        if (built_[p]) return false;
        held.push_back(Entry{p, lists_[p][at[p]].frequency});
        fewest_words = std::max(fewest_words, lists_[p][at[p]].fewest_words);
      }
    }
    std::sort(held.begin(), held.end(), [](const Entry& a, const Entry& b) { return a.phrase < b.phrase; });
    Candidate row{rowid, 0.0, static_cast<uint32_t>(entries_.size()), static_cast<uint32_t>(held.size())};
    entries_.insert(entries_.end(), held.begin(), held.end());
    row.bound = score_of(row, static_cast<double>(fewest_words));
    pool_.push_back(static_cast<uint32_t>(candidates_.size()));
    candidates_.push_back(row);
    return true;
  }

  // Makes candidates of every row that holds one of the phrases `fresh` and none built
  // before; then marks them built.
  void build(std::span<const uint32_t> fresh) {
    std::vector<int64_t> rowids;
    for (uint32_t p : fresh) {
      for (const PhraseRow& row : lists_[p]) rowids.push_back(row.rowid);
    }
    std::sort(rowids.begin(), rowids.end());
    rowids.erase(std::unique(rowids.begin(), rowids.end()), rowids.end());
    std::vector<uint32_t> all(lists_.size());
    std::iota(all.begin(), all.end(), uint32_t{0});
    std::vector<size_t> at(lists_.size(), 0);
    std::vector<Entry> held;
    for (int64_t rowid : rowids) {
      held.clear();
      (void)add_candidate(rowid, held, 0, all, at);
    }
    for (uint32_t p : fresh) built_[p] = true;
  }

  // Makes candidates of the rows, holding no phrase built, that may reach the threshold:
  // the phrases not built whose bounds add up to less than it ("non-essential") cannot
  // lift a row that holds none of the others, so only the other phrases' rows are read,
  // merged by rowid, and the non-essential ones looked up for the rows that may still
  // reach the threshold with them.
  void build_reaching(double threshold) {
    std::vector<uint32_t> open;
    for (uint32_t p = 0; p < lists_.size(); ++p) {
      if (!built_[p]) open.push_back(p);
    }
    std::stable_sort(open.begin(), open.end(), [&](uint32_t a, uint32_t b) { return most_[a] < most_[b]; });
    double lifted = 0.0;  // the most the non-essential phrases add to a row
    size_t essential_from = 0;
    while (essential_from < open.size() && bound_clears(lifted + most_[open[essential_from]], threshold)) {
      lifted += most_[open[essential_from++]];
    }
    std::vector<uint32_t> essential(open.begin() + static_cast<std::ptrdiff_t>(essential_from), open.end());
    std::vector<uint32_t> looked(open.begin(), open.begin() + static_cast<std::ptrdiff_t>(essential_from));
    std::vector<uint32_t> built;
    for (uint32_t p = 0; p < lists_.size(); ++p) {
      if (built_[p]) built.push_back(p);
    }
    looked.insert(looked.begin(), built.begin(), built.end());  // a built phrase ends the look-up soonest
    // The essential phrases' rows, smallest rowid (then phrase) first.
    struct Next {
      int64_t rowid;
      uint32_t phrase;
    };
    const auto later = [](const Next& a, const Next& b) {
      return a.rowid != b.rowid ? a.rowid > b.rowid : a.phrase > b.phrase;
    };
    std::vector<Next> heap;
    std::vector<size_t> at(lists_.size(), 0);
    for (uint32_t p : essential) {
      if (!lists_[p].empty()) heap.push_back(Next{lists_[p][0].rowid, p});
    }
    std::make_heap(heap.begin(), heap.end(), later);
    std::vector<Entry> held;
    while (!heap.empty()) {
      const int64_t rowid = heap.front().rowid;
      held.clear();
      uint32_t fewest_words = 0;
      while (!heap.empty() && heap.front().rowid == rowid) {
        std::pop_heap(heap.begin(), heap.end(), later);
        const uint32_t p = heap.back().phrase;
        const PhraseRow& row = lists_[p][at[p]++];
        held.push_back(Entry{p, row.frequency});
        fewest_words = std::max(fewest_words, row.fewest_words);
        if (at[p] < lists_[p].size()) {
          heap.back() = Next{lists_[p][at[p]].rowid, p};
          std::push_heap(heap.begin(), heap.end(), later);
        } else {
          heap.pop_back();
        }
      }
      double part = 0.0;
      for (const Entry& entry : held) {
        part += bm25_term(idf_[entry.phrase], static_cast<double>(entry.frequency), static_cast<double>(fewest_words),
                          average_length_);
      }
      if (bound_clears(part + lifted, threshold)) continue;
      if (add_candidate(rowid, held, fewest_words, looked, at) && bound_clears(candidates_.back().bound, threshold)) {
        pool_.pop_back();
        candidates_.pop_back();
        entries_.resize(entries_.size() - held.size());
      }
    }
    for (uint32_t p : open) built_[p] = true;
  }

  // True when the head is found, false when a statement or a size record failed (its
  // failure noted); an error of the acceptor or of a statement that reads rows whole.
  sql::SqlResult<bool> find_head() {
    const size_t m = lists_.size();
    built_.assign(m, false);
    const auto higher = [this](uint32_t a, uint32_t b) {
      return candidates_[a].bound != candidates_[b].bound ? candidates_[a].bound > candidates_[b].bound : a < b;
    };
    // The phrases rarest first, built a few at a time, and the rows of the highest bounds
    // among them scored, four times as many each round, until the head is full.
    std::vector<uint32_t> rarest(m);
    std::iota(rarest.begin(), rarest.end(), uint32_t{0});
    std::stable_sort(rarest.begin(), rarest.end(),
                     [&](uint32_t a, uint32_t b) { return lists_[a].size() < lists_[b].size(); });
    size_t built_count = 0;
    std::optional<double> threshold;
    size_t wanted = static_cast<size_t>(std::min<uint64_t>(bodies_, 1u << 20)) * kFirstRoundRowsPerBody;
    while (!threshold && (!pool_.empty() || built_count < m)) {
      size_t rows = pool_.size();
      const size_t from = built_count;
      while (built_count < m && rows < wanted) rows += lists_[rarest[built_count++]].size();
      if (built_count > from) build(std::span<const uint32_t>(rarest.data() + from, built_count - from));
      const size_t take = std::min(wanted, pool_.size());
      if (take < pool_.size()) {
        std::nth_element(pool_.begin(), pool_.begin() + static_cast<std::ptrdiff_t>(take), pool_.end(), higher);
      }
      if (!score(std::span<const uint32_t>(pool_.data(), take))) return false;
      pool_.erase(pool_.begin(), pool_.begin() + static_cast<std::ptrdiff_t>(take));
      auto walked = walk();
      if (!walked) return std::unexpected(walked.error());
      threshold = *walked;
      wanted *= 4;
    }
    if (!threshold) return true;  // every row is scored: the walk holds the head
    // The rows that may still reach the threshold, highest bound first, a slice at a time.
    std::erase_if(pool_, [&](uint32_t c) { return bound_clears(candidates_[c].bound, *threshold); });
    build_reaching(*threshold);
    std::sort(pool_.begin(), pool_.end(), higher);
    for (size_t from = 0; from < pool_.size(); from += kSliceRows) {
      size_t to = std::min(pool_.size(), from + kSliceRows);
      if (bound_clears(candidates_[pool_[from]].bound, *threshold)) break;
      while (bound_clears(candidates_[pool_[to - 1]].bound, *threshold)) --to;
      if (!score(std::span<const uint32_t>(pool_.data() + from, to - from))) return false;
      auto walked = walk();
      if (!walked) return std::unexpected(walked.error());
      if (*walked) threshold = std::max(*threshold, **walked);
    }
    return true;
  }

  // A size record that cannot be read, or a matching row without one, is damage to the
  // full-text table, as FTS5 itself reports it.
  static sql::SqliteError damaged_sizes() {
    return sql::SqliteError{SQLITE_CORRUPT_VTAB, "a row's size record in the full-text table is damaged"};
  }

  // Scores the candidates (their lengths read from the table's sizes) into the scored rows,
  // kept in the arm's order; false when a statement or a size record fails.
  bool score(std::span<const uint32_t> which) {
    std::vector<int64_t> rowids;
    rowids.reserve(which.size());
    std::unordered_map<int64_t, uint32_t> candidate_of;
    candidate_of.reserve(which.size());
    for (uint32_t c : which) {
      rowids.push_back(candidates_[c].rowid);
      candidate_of.emplace(candidates_[c].rowid, c);
    }
    std::sort(rowids.begin(), rowids.end());  // the sizes' pages in order
    const size_t before = scored_.size();
    rows_scored.fetch_add(which.size(), std::memory_order_relaxed);
    auto stmt = connection_.prepare_cached(statements_.sizes);
    if (!stmt) {
      note(stmt.error());
      return false;
    }
    for (size_t from = 0; from < rowids.size(); from += kSizeBatch) {
      const size_t to = std::min(rowids.size(), from + kSizeBatch);
      if (!stmt->bind_text(1, json_rowids(std::span<const int64_t>(rowids.data() + from, to - from)))) return false;
      size_t read = 0;
      while (true) {
        auto row = stmt->step();
        if (!row) {
          note(row.error());
          (void)stmt->reset();
          return false;
        }
        if (!*row) break;
        const auto candidate = candidate_of.find(stmt->column_int64(0));
        const auto* record = static_cast<const unsigned char*>(sqlite3_column_blob(stmt->raw(), 1));
        const auto words = fts_row_words(
            std::span<const unsigned char>(record, static_cast<size_t>(sqlite3_column_bytes(stmt->raw(), 1))),
            statements_.columns);
        if (candidate == candidate_of.end() || !words) {
          (void)stmt->reset();
          note(damaged_sizes());
          return false;
        }
        const double score = -1.0 * score_of(candidates_[candidate->second], static_cast<double>(*words));
        scored_.push_back(Scored{candidate->first, score, total_order_key(score)});
        ++read;
      }
      (void)stmt->reset();
      if (read != to - from) {  // a row without its size record
        note(damaged_sizes());
        return false;
      }
    }
    const auto in_order = [](const Scored& a, const Scored& b) {
      return a.key != b.key ? a.key < b.key : a.rowid < b.rowid;
    };
    std::sort(scored_.begin() + static_cast<std::ptrdiff_t>(before), scored_.end(), in_order);
    std::inplace_merge(scored_.begin(), scored_.begin() + static_cast<std::ptrdiff_t>(before), scored_.end(), in_order);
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

  // In the scratch: each phrase's rows, the candidates and their phrases, and the
  // candidates not scored yet.
  std::vector<std::vector<PhraseRow>>& lists_;
  std::vector<Candidate>& candidates_;
  std::vector<Entry>& entries_;
  std::vector<uint32_t>& pool_;
  PhraseRows& found_;
  sql::Connection& connection_;
  const PrunedHeadStatements& statements_;
  const LexicalInput& input_;
  uint64_t bodies_;
  const LexicalRowReader& read_row_;
  const HitAcceptor& accept_;
  double average_length_ = 0;
  std::vector<double> idf_;
  std::vector<double> most_;
  std::vector<bool> built_;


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
  if (!pruning_enabled.load() || bodies == 0 || input.phrases.empty()) return std::optional<std::vector<SearchHit>>{};
  if (!register_phrase_scoring(connection)) return std::optional<std::vector<SearchHit>>{};
  ScratchLease scratch;
  auto head = PrunedHead(connection, statements, input, bodies, read_row, accept, scratch.get()).run();
  if (head) (*head ? heads_pruned : heads_not_pruned).fetch_add(1, std::memory_order_relaxed);
  return head;
}

void set_lexical_pruning(bool enabled) { pruning_enabled.store(enabled); }

void set_lexical_pruning_row_limit(std::optional<uint64_t> rows) { most_phrase_rows.store(rows.value_or(kMostPhraseRows)); }

LexicalPruningCounts lexical_pruning_counts() {
  return {heads_pruned.load(), heads_not_pruned.load(), phrase_rows_read.load(), rows_scored.load()};
}

}  // namespace korvane
