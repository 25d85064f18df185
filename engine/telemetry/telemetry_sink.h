// The telemetry sink: a JSON-lines file that receives one record per successful hybrid
// search (keyed by a query id) and the caller's feedback records that refer to those ids.
// The path is resolved once, when the sink is installed: every record goes to that file
// (reopened, locked, appended to and closed again each time: telemetry_append.h), and the
// erasures redact that same file. Only a regular file (or a path where one can be created)
// is accepted, the file each append opens is checked again (a record never goes to one of
// the database's own files put at the path since), and no open of it ever waits for a
// peer. Query ids are "q<epoch>-<seq>", the epoch unique to each
// installation of a sink (the wall clock in microseconds when it was installed), so the
// ids of several sessions never repeat in one file.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_error.h"
#include "engine/telemetry/telemetry_file_lock.h"

namespace korvane {

// One hit of a query record: its write cursor, branch word and stable-id text ("l:..").
struct TelemetryHit {
  uint64_t write_cursor = 0;
  std::string branch;
  std::string stable_id;
};

class HeldTelemetryFile;
struct AppendFailure;

class TelemetrySink {
 public:
  // Where the sink writes: the file its path resolved to when it was installed, the
  // number of that installation (1 for the first of this sink), and the epoch of its ids.
  struct Location {
    std::string file;
    uint64_t installation = 0;
    uint64_t epoch = 0;
  };

  // What the installer of a sink checks.
  struct EnableChecks {
    // Whether the resolved file is one that must never receive telemetry (one of the
    // database's own): asked when the sink is installed and of the file each append opens.
    OpenedFileCheck forbidden;
    // Runs once the file exists, before the sink is installed (without the sink's lock
    // held), with the epoch of the ids it will issue; its failure is returned. It gives the
    // database's mark (telemetry_mark.h), which the sink writes into the file before
    // anything else of this installation; empty when there is none to write.
    std::function<Result<std::string>(const std::string& file, uint64_t epoch)> before_install;
  };

  // Installs a sink on `path` (replacing any earlier one, with a new epoch and numbering
  // from 0), and writes the database's mark into its file. StorageError naming the path
  // and the reason when it cannot be opened for appending, is not a regular file, or is
  // refused; nothing is written then and an earlier sink stays. (A mark that cannot be
  // written now is written before the next record.)
  Result<void> enable(const std::string& path, const EnableChecks& checks = {});

  // Appends a feedback record for an id this sink issued. InvalidArgumentError "telemetry
  // is not enabled" or "unknown query_id"; StorageError when the file cannot be written.
  Result<void> record_feedback(std::string_view query_id, const std::vector<uint64_t>& relevant_ids,
                               const std::vector<uint64_t>& irrelevant_ids, std::string_view label_source);

  // The id of the last query record of the calling thread's searches on this sink since it
  // was installed; a thread that has recorded none gets the id of the sink's last query
  // record, if any.
  std::optional<std::string> last_query_id() const;

  bool enabled() const { return enabled_.load(); }

  // The query records dropped because the file stayed locked (or must not be written).
  uint64_t records_dropped() const { return records_dropped_.load(); }

  // A hybrid search from before its read until after its query record. Its results may
  // hold rows that an erasure deletes meanwhile; the erasure's redaction of the file comes
  // too early for the record written after it, so the redaction hands its ids to the
  // searches in flight (forget_for_searches_in_flight) and their records list them as
  // "[erased]".
  class QueryPass {
   public:
    QueryPass(QueryPass&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)), generation_(other.generation_) {}
    QueryPass& operator=(QueryPass&&) = delete;
    QueryPass(const QueryPass&) = delete;
    ~QueryPass() {
      if (sink_ != nullptr) sink_->end_query(generation_);
    }

   private:
    friend class TelemetrySink;
    QueryPass(TelemetrySink* sink, uint64_t generation) : sink_(sink), generation_(generation) {}
    TelemetrySink* sink_;
    uint64_t generation_;
  };
  QueryPass begin_query();

  // Appends the query record of one successful search when a sink is installed. A file
  // that cannot be written loses the record silently; one that stays locked for
  // kSearchAppendPatience loses it with a warning on the standard error, counted; the
  // sequence advances all the same.
  // With the search's pass, the ids erased since it began are written as "[erased]".
  void record_query(uint64_t query_chars, std::vector<TelemetryHit> hits, const QueryPass* pass = nullptr);

  // Called by an erasure with the sink's lock held (inside with_locked_location), as it
  // redacts `ids` from the file: the searches in flight will not record them.
  void forget_for_searches_in_flight(std::shared_ptr<const std::unordered_set<std::string>> ids);

  // Runs `work` with the sink's location (nullptr without a sink) under the sink's lock: no
  // record is written and no sink installed meanwhile. (A rewrite of the file holds records
  // back by the file's own lock, telemetry_file_lock.h, not by this one.)
  template <class Work>
  auto with_locked_location(Work&& work) {
    std::lock_guard lock(mutex_);
    return work(state_ ? &state_->location : static_cast<const Location*>(nullptr));
  }

  // An erasure that forgets remembered files does so outside the sink's lock, while an
  // installation may attach a sink to one of them. It passes the installation it saw with
  // the sink's lock held (0 without a sink) once the files are forgotten, and gets the
  // file attached since then, if it is one of them, to remember again; an installation
  // remembers its file again itself when a forgetting ended between its remembering and
  // its installation.
  std::optional<Location> attached_since(uint64_t installation, const std::vector<std::string>& forgotten);

  // The query record (exposed for tests of its exact form).
  static nlohmann::json query_record(std::string_view query_id, uint64_t query_chars, uint64_t ts_monotonic_ms,
                                     const std::vector<TelemetryHit>& hits);

 private:
  struct State {
    Location location;
    OpenedFileCheck forbidden;
    std::optional<std::string> last_query_id;
    std::chrono::steady_clock::time_point started;
    uint64_t next_seq = 0;
  };

  void end_query(uint64_t generation);

  // With the sink's lock held: appends `record` to the held file (without one, only lets
  // it go), the database's mark first when the file needs it (held_file_needing_mark).
  std::optional<AppendFailure> append_marked(HeldTelemetryFile& held, const nlohmann::json* record);

  // Names this sink in the calling threads' own records of their last query ids (which a
  // thread keeps while it lives, and drops once the sink is gone).
  const std::shared_ptr<const int> token_ = std::make_shared<const int>(0);
  mutable std::mutex mutex_;
  std::optional<State> state_;
  uint64_t installations_ = 0;
  // The mark's record (telemetry_mark.h), empty without one, and the file last marked.
  std::string mark_line_;
  std::optional<MarkedTelemetryFile> marked_;
  uint64_t forgettings_ = 0;
  std::atomic<bool> enabled_{false};
  std::atomic<uint64_t> records_dropped_{0};

  // Searches in flight by generation, and the ids erased for each generation up to the one
  // given (a new generation begins with each such erasure).
  std::mutex queries_mutex_;
  uint64_t query_generation_ = 0;
  std::map<uint64_t, uint64_t> queries_in_flight_;
  std::vector<std::pair<uint64_t, std::shared_ptr<const std::unordered_set<std::string>>>> erased_for_queries_;
};

}  // namespace korvane
