#include "engine/telemetry/telemetry_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "embedder-api/embedder_error.h"

#include "engine/telemetry/telemetry_append.h"
#include "engine/telemetry/telemetry_files.h"
#include "engine/telemetry/telemetry_mark.h"
#include "platform/fs/regular_file.h"
#include "platform/text/decimal.h"

namespace korvane {

namespace {

std::string query_id_text(uint64_t epoch, uint64_t seq) {
  return std::string("q").append(std::to_string(epoch)).append("-").append(std::to_string(seq));
}

// The epoch of a new sink: the wall clock in microseconds, and always past the last one
// this process gave, so two sinks never share one.
uint64_t fresh_epoch() {
  static std::atomic<uint64_t> last{0};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto now = static_cast<uint64_t>(std::max<int64_t>(
      0, std::chrono::duration_cast<std::chrono::microseconds>(since).count()));
  uint64_t previous = last.load();
  while (true) {
    const uint64_t next = std::max(now, previous + 1);
    if (last.compare_exchange_weak(previous, next)) return next;
  }
}

// The last query id each sink issued to the calling thread, by the installation it was
// issued in. A thread keeps one entry per sink it searched while the sink lives; one of a
// sink that is gone is dropped when the thread records its next id.
struct ThreadQueryId {
  std::weak_ptr<const int> sink;
  uint64_t installation = 0;
  std::string id;
};
thread_local std::vector<ThreadQueryId> t_query_ids;

bool same_sink(const std::weak_ptr<const int>& entry, const std::shared_ptr<const int>& token) {
  return !entry.owner_before(token) && !token.owner_before(entry);
}

void remember_for_this_thread(const std::shared_ptr<const int>& token, uint64_t installation, const std::string& id) {
  std::erase_if(t_query_ids, [](const ThreadQueryId& entry) { return entry.sink.expired(); });
  for (ThreadQueryId& entry : t_query_ids) {
    if (!same_sink(entry.sink, token)) continue;
    entry.installation = installation;
    entry.id = id;
    return;
  }
  t_query_ids.push_back({token, installation, id});
}

const std::string* issued_to_this_thread(const std::shared_ptr<const int>& token, uint64_t installation) {
  for (const ThreadQueryId& entry : t_query_ids) {
    if (same_sink(entry.sink, token) && entry.installation == installation) return &entry.id;
  }
  return nullptr;
}

// A line on the standard error: a search has no other way to say it.
void warn_record_dropped(const std::string& file, const std::string& reason) {
  const std::string line = "korvane: a query record was not written to the telemetry file " + quote_escaped(file) +
                           ": " + reason + "\n";
  (void)fs::write_fully(STDERR_FILENO, line);
}

// Why a file telemetry must never go to is refused as a sink.
std::string damaged(const std::string& what) {
  return "it is " + what + ", which telemetry records would damage: give telemetry a file of its own";
}

// StorageError naming the sink's path and the reason.
std::unexpected<EngineError> sink_failure(std::string_view doing, const std::string& path, const std::string& reason) {
  return fail(EngineError::storage("the telemetry sink " + quote_escaped(path) + " " + std::string(doing) + ": " + reason));
}

}  // namespace

Result<void> TelemetrySink::enable(const std::string& path, const EnableChecks& checks) {
  constexpr std::string_view kCannotOpen = "cannot be opened for appending";
  auto file = resolve_telemetry_path(path);
  if (!file) return sink_failure(kCannotOpen, path, std::strerror(file.error()));
  // What the path names now, checked before anything is created or written.
  struct stat st {};
  const bool exists = ::stat(file->c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return sink_failure(kCannotOpen, path, std::strerror(errno));
  if (exists && !S_ISREG(st.st_mode)) return sink_failure(kCannotOpen, path, refusal_reason({0, st.st_mode & S_IFMT}));
  if (checks.forbidden) {
    if (auto what = checks.forbidden(*file, exists ? &st : nullptr)) return sink_failure(kCannotOpen, path, damaged(*what));
  }
  auto opened = fs::open_regular_file(*file, O_WRONLY | O_APPEND | O_CREAT, 0666);
  if (!opened) return sink_failure(kCannotOpen, path, refusal_reason(opened.error()));
  // Another file may have taken the path since the check: the one opened is checked too.
  if (checks.forbidden && (!exists || fs::identity_of(opened->status) != fs::identity_of(st))) {
    if (auto what = checks.forbidden(*file, &opened->status)) return sink_failure(kCannotOpen, path, damaged(*what));
  }
  opened->fd.reset();
  uint64_t forgettings = 0;
  {
    std::lock_guard lock(mutex_);
    forgettings = forgettings_;
  }
  const uint64_t epoch = fresh_epoch();
  std::string mark;
  if (checks.before_install) {
    auto given = checks.before_install(*file, epoch);
    if (!given) return std::unexpected(given.error());
    mark = std::move(*given);
  }
  bool forgotten_meanwhile = false;
  uint64_t installation = 0;
  {
    std::lock_guard lock(mutex_);
    installation = ++installations_;
    state_ = State{Location{*file, installation, epoch}, checks.forbidden, std::nullopt,
                   std::chrono::steady_clock::now(), 0};
    mark_line_ = mark.empty() ? std::string() : telemetry_mark_line(mark);
    marked_.reset();
    enabled_.store(true);
    forgotten_meanwhile = forgettings_ != forgettings;
  }
  // An erasure may have forgotten the file after it was remembered: remembered again.
  if (forgotten_meanwhile && checks.before_install) (void)checks.before_install(*file, epoch);
  // The file is this database's from now on: marked at once, so that an erasure redacts
  // it (with the records it held before) even before a search writes to it.
  if (!mark.empty()) {
    if (auto held = hold_for_append(*file, checks.forbidden, kAppendPatience)) {
      std::lock_guard lock(mutex_);
      if (state_ && state_->location.installation == installation) (void)append_marked(*held, nullptr);
    }
  }
  return {};
}

std::optional<TelemetrySink::Location> TelemetrySink::attached_since(uint64_t installation,
                                                         const std::vector<std::string>& forgotten) {
  std::lock_guard lock(mutex_);
  ++forgettings_;
  if (!state_ || state_->location.installation == installation) return std::nullopt;
  if (std::find(forgotten.begin(), forgotten.end(), state_->location.file) == forgotten.end()) return std::nullopt;
  return state_->location;
}

Result<void> TelemetrySink::record_feedback(std::string_view query_id, const std::vector<uint64_t>& relevant_ids,
                                            const std::vector<uint64_t>& irrelevant_ids,
                                            std::string_view label_source) {
  std::unique_lock lock(mutex_);
  if (!state_) return fail(EngineError::invalid_argument("telemetry is not enabled"));
  auto unknown = [] { return fail(EngineError::invalid_argument("unknown query_id")); };
  if (query_id.empty() || query_id.front() != 'q') return unknown();
  const std::string_view rest = query_id.substr(1);
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return unknown();
  const auto epoch = text::parse_unsigned_decimal(rest.substr(0, dash));
  const auto seq = text::parse_unsigned_decimal(rest.substr(dash + 1));
  if (!epoch || !seq || *epoch != state_->location.epoch || *seq >= state_->next_seq) return unknown();

  nlohmann::json record = nlohmann::json::object();
  record["irrelevant_ids"] = irrelevant_ids;
  record["label_source"] = std::string(label_source);
  record["query_id"] = std::string(query_id);
  record["relevant_ids"] = relevant_ids;
  record["schema_version"] = 1;
  record["type"] = "feedback";
  // The file's lock is waited for without the sink's: searches go on meanwhile.
  const std::string file = state_->location.file;
  const OpenedFileCheck forbidden = state_->forbidden;
  lock.unlock();
  auto held = hold_for_append(file, forbidden, kAppendPatience);
  if (!held) return sink_failure("cannot be appended to", file, held.error().reason);
  lock.lock();
  if (auto failure = append_marked(*held, &record)) return sink_failure("cannot be appended to", file, failure->reason);
  return {};
}

std::optional<std::string> TelemetrySink::last_query_id() const {
  std::lock_guard lock(mutex_);
  if (!state_) return std::nullopt;
  if (const std::string* own = issued_to_this_thread(token_, state_->location.installation)) return *own;
  return state_->last_query_id;
}

nlohmann::json TelemetrySink::query_record(std::string_view query_id, uint64_t query_chars, uint64_t ts_monotonic_ms,
                                           const std::vector<TelemetryHit>& hits) {
  nlohmann::json arm_of = nlohmann::json::object();
  nlohmann::json result_ids = nlohmann::json::array();
  nlohmann::json stable_ids = nlohmann::json::array();
  for (const TelemetryHit& hit : hits) {
    arm_of[std::to_string(hit.write_cursor)] = hit.branch;  // a later hit with the same cursor wins
    result_ids.push_back(hit.write_cursor);
    stable_ids.push_back(hit.stable_id);
  }
  nlohmann::json record = nlohmann::json::object();
  record["arm_of"] = std::move(arm_of);
  record["query_chars"] = query_chars;
  record["query_id"] = std::string(query_id);
  record["result_ids"] = std::move(result_ids);
  record["result_stable_ids"] = std::move(stable_ids);
  record["schema_version"] = 1;
  record["ts_monotonic_ms"] = ts_monotonic_ms;
  record["type"] = "event";
  return record;
}

void TelemetrySink::record_query(uint64_t query_chars, std::vector<TelemetryHit> hits, const QueryPass* pass) {
  if (!enabled_.load()) return;
  std::unique_lock lock(mutex_);
  if (!state_) return;
  const std::string id = query_id_text(state_->location.epoch, state_->next_seq);
  state_->next_seq += 1;
  state_->last_query_id = id;
  remember_for_this_thread(token_, state_->location.installation, id);
  const auto elapsed = std::chrono::steady_clock::now() - state_->started;
  const std::string file = state_->location.file;
  const OpenedFileCheck forbidden = state_->forbidden;
  lock.unlock();

  // The file's lock is waited for without the sink's, a short while: a search never waits
  // for another search's wait, and one that finds the file held too long drops its
  // record, says so and counts it. A file that cannot be written loses the record
  // silently; one that must not be written says so.
  auto held = hold_for_append(file, forbidden, kSearchAppendPatience);
  if (!held) {
    if (held.error().refused) {
      records_dropped_.fetch_add(1);
      warn_record_dropped(file, held.error().reason);
    }
    return;
  }
  // The erased ids are looked at with the file held, under the sink's lock: an erasure
  // hands them over (forget_for_searches_in_flight) before it reads the file, so a record
  // either is in the file it reads or leaves them out.
  lock.lock();
  if (pass != nullptr) {
    std::lock_guard queries(queries_mutex_);
    for (const auto& [generation, erased] : erased_for_queries_) {
      if (generation < pass->generation_) continue;
      for (TelemetryHit& hit : hits) {
        if (erased->contains(hit.stable_id)) hit.stable_id = "[erased]";
      }
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const nlohmann::json record = query_record(id, query_chars, ms < 0 ? 0 : static_cast<uint64_t>(ms), hits);
  (void)append_marked(*held, &record);
}

std::optional<AppendFailure> TelemetrySink::append_marked(HeldTelemetryFile& held, const nlohmann::json* record) {
  std::optional<MarkedTelemetryFile> at;
  if (!mark_line_.empty()) at = held_file_position(held);
  const bool mark_first = at && needs_mark(marked_, *at);
  const std::string_view first = mark_first ? std::string_view(mark_line_) : std::string_view();
  if (record == nullptr && first.empty()) return std::nullopt;
  uint64_t end = 0;
  auto failure = record == nullptr ? append_lines(held, std::string(first), &end)
                                   : append_record(held, *record, first, &end);
  if (!failure && at) marked_ = MarkedTelemetryFile{at->device, at->inode, end};
  return failure;
}

TelemetrySink::QueryPass TelemetrySink::begin_query() {
  std::lock_guard lock(queries_mutex_);
  ++queries_in_flight_[query_generation_];
  return QueryPass(this, query_generation_);
}

void TelemetrySink::end_query(uint64_t generation) {
  std::lock_guard lock(queries_mutex_);
  auto it = queries_in_flight_.find(generation);
  if (it != queries_in_flight_.end() && --it->second == 0) queries_in_flight_.erase(it);
  // Erased ids are kept only for the generations of the searches still in flight.
  const uint64_t oldest = queries_in_flight_.empty() ? UINT64_MAX : queries_in_flight_.begin()->first;
  std::erase_if(erased_for_queries_, [&](const auto& entry) { return entry.first < oldest; });
}

void TelemetrySink::forget_for_searches_in_flight(std::shared_ptr<const std::unordered_set<std::string>> ids) {
  std::lock_guard lock(queries_mutex_);
  if (queries_in_flight_.empty()) return;  // later searches read after the erasure
  erased_for_queries_.emplace_back(query_generation_, std::move(ids));
  ++query_generation_;
}

}  // namespace korvane
