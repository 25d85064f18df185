/*
 * Appends telemetry as JSON lines to one file and tracks the searches in flight. enable probes the
 * file and installs the state, record_query writes an event under an id "q<epoch>-<seq>" and
 * advances the sequence, and record_feedback accepts only ids already issued in the current epoch.
 * begin_query, end_query and forget_for_searches_in_flight share generation counters under
 * queries_mutex_, so ids erased while a search runs are redacted from that search's record.
 */
#include "engine/search/telemetry_sink.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "embedder-api/embedder_error.h"

#include "engine/store/telemetry_files.h"

namespace korvane {

namespace {

int open_for_append(const std::string& path) {
  // c_str would cut the path at an embedded NUL and open another file, so such a path fails with
  // EINVAL before open.
  if (path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  int fd;
  do {
    // O_APPEND puts every write at the current end of file; an open interrupted by a signal is
    // retried.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may store fewer bytes than asked, so the loop resumes after the stored prefix until
    // none remain.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// An unsigned decimal with at most one leading "+", nothing else, no overflow.
std::optional<uint64_t> parse_u64(std::string_view text) {
  // from_chars takes no "+", so one is stripped first: "+12" gives 12, while "", "+", "-3" and
  // "12x" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string query_id_text(uint64_t epoch, uint64_t seq) {
  // Epoch 3 and sequence 7 give "q3-7", the form record_feedback parses back.
  return std::string("q").append(std::to_string(epoch)).append("-").append(std::to_string(seq));
}

// The operating system's error of the failing step, 0 on success.
int append_jsonl_line(const std::string& path, const nlohmann::json& value) {
  const int fd = open_for_append(path);
  if (fd < 0) return errno;
  // A compact dump keeps the record on one line, so the newline ends it; invalid UTF-8 in a string
  // is replaced instead of throwing.
  std::string line = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  // errno is read before close can overwrite it; a write error is reported in preference to a
  // close error.
  const int written = write_all(fd, line) ? 0 : errno;
  const int closed = ::close(fd) == 0 ? 0 : errno;
  return written != 0 ? written : closed;
}

// StorageError naming the sink's file and the system's reason.
std::unexpected<EngineError> sink_failure(std::string_view doing, const std::string& path, int system_errno) {
  return fail(EngineError::storage("the telemetry sink " + quote_escaped(path) + " " + std::string(doing) + ": " +
                                   std::strerror(system_errno)));
}

}  // namespace

bool append_jsonl(const std::string& path, const nlohmann::json& value) { return append_jsonl_line(path, value) == 0; }

Result<void> TelemetrySink::enable(const std::string& path,
                                   const std::function<Result<void>(const std::string& file)>& before_install) {
  // The probe creates the file if absent and fails before any state changes; the descriptor is not
  // kept.
  const int fd = open_for_append(path);
  if (fd < 0) return sink_failure("cannot be opened for appending", path, errno);
  ::close(fd);
  Location location{path, canonical_telemetry_path(path)};
  if (before_install) {
    // A refusal from the hook is returned as is and leaves the previous state in place.
    if (auto ok = before_install(location.file); !ok) return ok;
  }
  std::lock_guard lock(mutex_);
  state_ = State{std::move(location), std::nullopt, std::chrono::steady_clock::now(), 0, 0};
  // The flag is set after the state, so record_query's unlocked check never passes before a state
  // exists.
  enabled_.store(true);
  return {};
}

Result<void> TelemetrySink::record_feedback(std::string_view query_id, const std::vector<uint64_t>& relevant_ids,
                                            const std::vector<uint64_t>& irrelevant_ids,
                                            std::string_view label_source) {
  std::lock_guard lock(mutex_);
  if (!state_) return fail(EngineError::invalid_argument("telemetry is not enabled"));
  auto unknown = [] { return fail(EngineError::invalid_argument("unknown query_id")); };
  if (query_id.empty() || query_id.front() != 'q') return unknown();
  const std::string_view rest = query_id.substr(1);
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return unknown();
  const auto epoch = parse_u64(rest.substr(0, dash));
  const auto seq = parse_u64(rest.substr(dash + 1));
  // Only an id of the current epoch whose sequence was already issued passes: with next_seq 5,
  // "q<epoch>-4" passes and "q<epoch>-5" does not.
  if (!epoch || !seq || *epoch != state_->epoch || *seq >= state_->next_seq) return unknown();

  nlohmann::json record = nlohmann::json::object();
  record["irrelevant_ids"] = irrelevant_ids;
  record["label_source"] = std::string(label_source);
  record["query_id"] = std::string(query_id);
  record["relevant_ids"] = relevant_ids;
  record["schema_version"] = 1;
  record["type"] = "feedback";
  // Unlike query records, a feedback record that cannot be appended fails the call with the
  // system's reason.
  if (const int error = append_jsonl_line(state_->location.path, record); error != 0) {
    return sink_failure("cannot be appended to", state_->location.path, error);
  }
  return {};
}

std::optional<std::string> TelemetrySink::last_query_id() const {
  std::lock_guard lock(mutex_);
  if (!state_) return std::nullopt;
  return state_->last_query_id;
}

nlohmann::json TelemetrySink::query_record(std::string_view query_id, uint64_t query_chars, uint64_t ts_monotonic_ms,
                                           const std::vector<TelemetryHit>& hits) {
  nlohmann::json arm_of = nlohmann::json::object();
  nlohmann::json result_ids = nlohmann::json::array();
  nlohmann::json stable_ids = nlohmann::json::array();
  for (const TelemetryHit& hit : hits) {
    // Keys are cursor texts because JSON object keys must be strings.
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
  // An unlocked early exit for the disabled sink; the state is checked again under the lock.
  if (!enabled_.load()) return;
  std::lock_guard lock(mutex_);
  if (!state_) return;
  if (pass != nullptr) {
    // mutex_ is taken before queries_mutex_ here; another path taking both has to keep this order.
    std::lock_guard queries(queries_mutex_);
    for (const auto& [generation, erased] : erased_for_queries_) {
      // An erasure tagged with a generation at or after the pass's was recorded while this search
      // ran: a pass of generation 4 redacts an erasure tagged 4, and a pass begun at 5 read after
      // it.
      if (generation < pass->generation_) continue;
      for (TelemetryHit& hit : hits) {
        if (erased->contains(hit.stable_id)) hit.stable_id = "[erased]";
      }
    }
  }
  const std::string id = query_id_text(state_->epoch, state_->next_seq);
  const auto elapsed = std::chrono::steady_clock::now() - state_->started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  (void)append_jsonl(state_->location.path, query_record(id, query_chars, ms < 0 ? 0 : static_cast<uint64_t>(ms), hits));
  // The sequence advances even when the append failed, so ids stay distinct within the epoch.
  state_->next_seq += 1;
  state_->last_query_id = id;
}

TelemetrySink::QueryPass TelemetrySink::begin_query() {
  std::lock_guard lock(queries_mutex_);
  // Searches are counted per generation, so end_query can tell when the last one of a generation
  // finishes.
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
  // Tagging with the current generation and then bumping it splits the searches begun before the
  // erasure (generation at most the tag) from later ones.
  erased_for_queries_.emplace_back(query_generation_, std::move(ids));
  ++query_generation_;
}

}  // namespace korvane
