// The open sequence: from a path and an embedder choice to a running engine and the
// report of what this open did.
#include <chrono>

#include "embedder/device_policy_defaults.h"
#include "engine/projection/default_embedder_open.h"
#include "engine/projection/embedding_jobs.h"
#include "engine/projection/attribute_projection.h"
#include "engine/store/batch_times.h"
#include "engine/store/connection_setup.h"
#include "engine/projection/embedder_profile.h"
#include "engine/engine.h"
#include "engine/store/open_failure.h"
#include "engine/store/open_probes.h"
#include "engine/projection/open_repairs.h"
#include "engine/projection/projection_registry_check.h"
#include "platform/sqlite/progress_guard.h"
#include "engine/projection/pending_projection.h"
#include "engine/store/perf_experiments.h"
#include "engine/projection/vector_enrolment.h"
#include "engine/projection/vector_equivalence_probe.h"
#include "engine/projection/vector_table.h"
#include "engine/search/search_executor.h"
#include "engine/write/write_cursor.h"
#include "engine/store/writer_open.h"

namespace korvane {

struct Engine::OpenParts {
  std::string path;
  LockFile lock_file;
  sql::Connection writer;
  std::unique_ptr<ReaderWorkerPool> readers;
  std::shared_ptr<lifecycle::SubscriberRegistry> subscribers;
  std::shared_ptr<std::atomic<bool>> profiling_enabled;
  std::shared_ptr<std::atomic<uint64_t>> slow_threshold_ms;
  SharedEmbedder embedder;
  EmbedderIdentity identity;
  std::shared_ptr<WalAttributionCollector> wal_attribution;
  std::shared_ptr<std::mutex> writer_mutex;
  std::shared_ptr<WalTruncation> wal_truncation;
  std::shared_ptr<const process::Environment> environment;
  std::optional<std::string> dense_disabled_reason;
  bool dense_disabled = false;
  uint64_t last_write_cursor = 0;
};

namespace {

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// The embedder, its identity and what the prelude learned for the report.
struct Prelude {
  SharedEmbedder embedder;
  EmbedderIdentity identity;
  std::optional<LoaderInfo> loader_info;
};

OpenResult<Prelude> run_prelude(EmbedderChoice& choice, const process::Environment& environment,
                                const time::Interruption& interruption) {
  struct Visit {
    const process::Environment& environment;
    const time::Interruption& interruption;
    OpenResult<Prelude> operator()(DefaultEmbedderChoice&) const {
      auto prelude = open_default_embedder_prelude(environment, interruption);
      if (!prelude) return std::unexpected(std::move(prelude.error()));
      EmbedderIdentity identity = prelude->embedder->identity();
      return Prelude{std::move(prelude->embedder), std::move(identity), std::move(prelude->loader_info)};
    }
    OpenResult<Prelude> operator()(CustomEmbedderChoice& c) const {
      EmbedderIdentity identity = c.embedder->identity();
      return Prelude{std::move(c.embedder), std::move(identity), std::nullopt};
    }
    OpenResult<Prelude> operator()(CallerEmbedderWithDeviceResolution& c) const {
      EmbedderIdentity identity = c.embedder->identity();
      LoaderInfo info;
      info.embedder_device_resolution = std::move(c.device_resolution);
      return Prelude{std::move(c.embedder), std::move(identity), std::move(info)};
    }
    OpenResult<Prelude> operator()(NoEmbedderChoice&) const {
      return Prelude{nullptr, default_embedder_identity(), std::nullopt};
    }
  };
  return std::visit(Visit{environment, interruption}, choice);
}

// How much of the database file each reader connection maps (address space, not memory).
constexpr uint64_t kReaderMmapBytes = uint64_t{1} << 30;

OpenResult<sql::Connection> open_reader_connection(const std::string& path, const process::Environment& environment) {
  auto conn = open_managed_connection(path);
  if (!conn) return std::unexpected(map_open_sqlite_error(conn.error(), OpenStage::HeaderProbe));
  (void)configure_reader_lookaside(*conn);
  if (auto ok = conn->pragma_update("journal_mode", "WAL"); !ok) {
    return std::unexpected(map_open_sqlite_error(ok.error(), OpenStage::WalReplay));
  }
  if (auto ok = conn->pragma_update("secure_delete", "ON"); !ok) {
    return std::unexpected(map_open_sqlite_error(ok.error(), OpenStage::WalReplay));
  }
  if (auto ok = conn->pragma_update("query_only", "ON"); !ok) {
    return std::unexpected(map_open_sqlite_error(ok.error(), OpenStage::SchemaProbe));
  }
  // Readers map the file instead of copying pages into a cache of their own: the vector
  // arm reads each candidate's vector at its offset inside a chunk stored as a long
  // overflow chain, which a 2 MB page cache per reader would read in from the file again
  // on every search. A failure here only leaves reads on the page cache.
  (void)conn->pragma_update("mmap_size", std::to_string(kReaderMmapBytes));
  apply_perf_experiment_reader_pragmas(*conn, environment);
  return std::move(*conn);
}

// The vector table stores sign bits packed eight to a byte: a dimension must be a positive
// multiple of 8. The stored dimension is the default profile's, 0 when none is stored.
OpenResult<void> check_vector_dimension(sql::Connection& writer, uint32_t dimension) {
  if (dimension != 0 && dimension % 8 == 0) return {};
  auto stored = writer.query_int64("SELECT dimension FROM _korvane_embedder_profiles WHERE profile = 'default'");
  int64_t value = stored && *stored ? **stored : 0;
  uint32_t stored_dimension = value > 0 && value <= UINT32_MAX ? static_cast<uint32_t>(value) : 0;
  return std::unexpected(EngineOpenError(EmbedderDimensionMismatch{stored_dimension, dimension}));
}

struct BootOutcome {
  bool mean_vec_pinned = false;
};

// Boot reconciliation, in order; every step commits on its own.
OpenResult<BootOutcome> reconcile_on_boot(sql::Connection& writer, const EmbedderIdentity& identity,
                                          uint32_t schema_version) {
  BootOutcome outcome;
  // Every registry row must be one a configuration could have stored, before anything is
  // derived from it.
  auto unsound = find_unsound_projection_registry(writer);
  if (!unsound) return fail_open_step("could not read the projection registry", unsound.error());
  if (*unsound) return std::unexpected(EngineOpenError(unsound_projection_registry_corruption(**unsound)));
  // a. The one-shot re-tokenization of search_index.
  if (schema_version > 10) {
    auto done = search_index_tokenizer_reproject_complete(writer);
    if (!done) return fail_open_step("could not read search_index tokenizer reproject marker", done.error());
    if (!*done) {
      if (auto redone = reproject_search_index_after_tokenizer_upgrade(writer); !redone) {
        return fail_open_step("could not re-tokenize search_index after tokenizer upgrade", redone.error());
      }
    }
  }
  // b. The embedder profile: stored on the first open, compared on every later one.
  // A dimension the vector table cannot hold is refused before anything is stored.
  if (auto ok = check_vector_dimension(writer, identity.dimension); !ok) return std::unexpected(ok.error());
  auto pinned = check_embedder_profile(writer, identity);
  if (!pinned) return std::unexpected(pinned.error());
  outcome.mean_vec_pinned = *pinned;
  // c. The vector table.
  if (auto made = ensure_vector_partition(writer, identity.dimension); !made) {
    return fail_open_step("could not initialize vector partition", made.error());
  }
  // d. The one-shot prune of orphaned edge vectors.
  if (schema_version > 22) {
    auto done = edge_vector_prune_complete(writer);
    if (!done) return fail_open_step("could not read edge-vector prune marker", done.error());
    if (!*done) {
      if (auto pruned = prune_orphaned_edge_vectors(writer); !pruned) {
        return fail_open_step("could not prune orphaned edge vector rows", pruned.error());
      }
    }
  }
  // d2. The one-shot derivation of the vector table's live flags.
  {
    auto done = vector_live_flags_derived(writer);
    if (!done) return fail_open_step("could not read vector live-flag marker", done.error());
    if (!*done) {
      if (auto derived = derive_vector_live_flags(writer); !derived) {
        return fail_open_step("could not derive vector live flags", derived.error());
      }
    }
  }
  // e. Attribute projections.
  if (auto derived = rederive_projections_on_boot(writer); !derived) {
    return fail_open_step("could not re-derive projection registry on boot", derived.error());
  }
  // f. Node kinds enrolled under a registry whose vector sub-targets govern nothing.
  if (auto reconciled = reconcile_inert_vector_enrolments_on_boot(writer); !reconciled) {
    return fail_open_step("could not reconcile inert vector kind enrolments on boot", reconciled.error());
  }
  // g. Vector attribute columns.
  {
    auto tx = sql::Transaction::begin(writer, "BEGIN DEFERRED");
    if (!tx) return fail_open_step("could not begin vector-attr reconcile on boot", tx.error());
    if (auto reconciled = reconcile_vector_attr_columns(writer, identity.dimension); !reconciled) {
      return fail_open_step("could not reconcile vector attribute columns on boot", reconciled.error());
    }
    if (auto committed = tx->commit(); !committed) {
      return fail_open_step("could not commit vector-attr reconcile on boot", committed.error());
    }
  }
  // h. A database that reached 256 vectors without a pinned mean gets one now.
  if (is_default_embedder(identity) && !outcome.mean_vec_pinned) {
    auto rows = writer.query_int64("SELECT COUNT(*) FROM vector_default");
    if (rows && rows->value_or(0) >= static_cast<int64_t>(MeanAccumulator::kPinThreshold)) {
      if (!recover_mean_vec_pin(writer, identity)) return open_io("could not recover mean-centering pin");
      outcome.mean_vec_pinned = true;
    }
  }
  return outcome;
}

// The deleter of every engine handle: drops the engine in the process that opened it. In a
// child that inherited it through fork the engine is abandoned instead: its threads do not
// exist there (a joinable std::thread's destructor would end the process), and closing its
// connections could roll back, checkpoint or delete the parent's WAL under it.
void drop_engine(Engine* engine) {
  if (engine->belongs_to_this_process()) delete engine;
}

}  // namespace

OpenResult<OpenedEngine> Engine::open_default_embedder(const std::string& path) {
  return open_with_choice(path, DefaultEmbedderChoice{});
}

OpenResult<OpenedEngine> Engine::open_with_choice(const std::string& path, EmbedderChoice choice,
                                                   const time::Interruption& interruption,
                                                   const process::Environment& environment) {
  // 1-2. The embedder, then the reranker's device policy.
  auto prelude = run_prelude(choice, environment, interruption);
  if (!prelude) return std::unexpected(prelude.error());
  auto reranker_device = resolve_default_reranker_device_from_env(environment);
  if (!reranker_device) return std::unexpected(EngineOpenError(reranker_device.error()));

  // 3-10. The canonical path, the lock file (from here a failure drops it), the
  // once-per-process set-up, the writer with its probes, pragmas and migrations.
  auto locked = lock_and_open_writer(path, environment, interruption);
  if (!locked) return std::unexpected(locked.error());
  const std::string& canonical_path = locked->canonical_path;
  OpenedWriter* opened = &locked->opened;
  sql::Connection& writer = opened->writer;
  // Until the writer goes to the engine, its statements answer the interruption.
  time::InterruptionPoll poll(interruption);
  std::optional<sql::ProgressGuard> stop;
  stop.emplace(writer, [&poll] { return poll.requested(); });

  // 11. Boot reconciliation on the writer.
  auto boot = reconcile_on_boot(writer, prelude->identity, opened->migration.version_after);
  if (!boot) return std::unexpected(explain_open_failure(std::move(boot.error()), canonical_path));
  bool mean_vec_pinned = boot->mean_vec_pinned;
  // A log that a close could not merge (or a crash left) may hold an erasure's pages: the
  // open merges it into the database and truncates it, with what the steps above wrote.
  // When it cannot (the disk fails, another program reads the file) the log stays for
  // the next checkpoint: the engine can still read and, disk allowing, write.
  (void)checkpoint_truncate(writer);

  // 12. The report.
  auto report = std::make_shared<OpenReport>();
  auto warmup_start = std::chrono::steady_clock::now();
  report->embedder_mean_centering_required = is_default_embedder(prelude->identity);
  report->embedder_warmup_ms = elapsed_ms(warmup_start);
  report->default_embedder = prelude->identity;
  report->schema_version_before = opened->migration.version_before;
  report->schema_version_after = opened->migration.version_after;
  report->migration_steps = opened->migration.steps;
  report->embedder_mean_vec_pinned = mean_vec_pinned;

  // 13. Eight reader connections, in order; with an embedder, a second connection for
  // each, on which its searches run the vector arm beside the full-text arms.
  std::vector<sql::Connection> reader_connections;
  std::vector<sql::Connection> companion_connections;
  const size_t connections = prelude->embedder ? 2 * kReaderCount : kReaderCount;
  for (size_t i = 0; i < connections; ++i) {
    auto reader = open_reader_connection(canonical_path, environment);
    if (!reader) return std::unexpected(explain_open_failure(std::move(reader.error()), canonical_path));
    (i < kReaderCount ? reader_connections : companion_connections).push_back(std::move(*reader));
  }

  // 14. What the prelude learned.
  if (prelude->loader_info) {
    LoaderInfo& info = *prelude->loader_info;
    report->embedder_download_ms = info.embedder_download_ms;
    report->embedder_events = std::move(info.embedder_events);
    report->embedder_device_resolution = std::move(info.embedder_device_resolution);
    report->embedder_gpu_allocation_witness = std::move(info.embedder_gpu_allocation_witness);
  }
  report->reranker_device_resolution = std::move(*reranker_device);

  // 15. The vector-equivalence probe; a refusal disables the dense arm for the engine's life.
  auto declared = vector_projection_declared(writer);
  if (!declared) {
    return std::unexpected(explain_open_failure(
        open_step_failure("could not inspect declared vector projection on open", declared.error()), canonical_path));
  }
  ProbeVerdict verdict =
      run_vector_equivalence_probe(writer, prelude->embedder, prelude->identity, mean_vec_pinned, *declared);
  bool dense_disabled = verdict.dense_disabled;
  std::optional<std::string> dense_disabled_reason = verdict.refusal;
  report->dense_disabled = dense_disabled;
  report->dense_disabled_reason = dense_disabled_reason;

  // 16. With a usable embedder, the declared vector backfill is grafted.
  bool grafted = false;
  if (prelude->embedder && !dense_disabled) {
    auto queued = boot_graft_declared_vector_backfill(writer);
    if (!queued) {
      return std::unexpected(explain_open_failure(
          open_step_failure("could not graft declared vector projection on boot", queued.error()), canonical_path));
    }
    grafted = *queued;
  }

  // 17. The last assigned write cursor.
  auto last_cursor = load_next_cursor(writer);
  if (!last_cursor) return std::unexpected(explain_open_failure(std::move(last_cursor.error()), canonical_path));
  if (auto settled = settle_batch_times(writer, *last_cursor); !settled) {
    return std::unexpected(explain_open_failure(open_step_failure("could not settle the batch times", settled.error()),
                                                canonical_path));
  }

  stop.reset();

  // 18. Shared runtime pieces.
  auto subscribers = std::make_shared<lifecycle::SubscriberRegistry>();
  auto profiling_enabled = std::make_shared<std::atomic<bool>>(false);
  auto slow_threshold = std::make_shared<std::atomic<uint64_t>>(kDefaultSlowThresholdMs);
  auto wal = std::make_shared<WalAttributionCollector>(environment);
  wal->register_connection(WalRole::Writer, 0);
  // The gate every reader of the engine passes, and the log bound that holds them at it
  // (and the engine's writes out, with the writer mutex).
  auto writer_mutex = std::make_shared<std::mutex>();
  auto wal_truncation = std::make_shared<WalTruncation>(canonical_path, std::make_shared<ReaderGate>(), writer_mutex);

  // 19. The projection runtime; it gets the embedder only while the dense arm is enabled.
  SharedEmbedder runtime_embedder = dense_disabled ? nullptr : prelude->embedder;
  auto projection =
      std::make_unique<ProjectionRuntime>(canonical_path, std::move(runtime_embedder), prelude->identity,
                                          mean_vec_pinned, subscribers, wal, wal_truncation,
                                          projection_batch_enabled(environment));

  // 20-22. Profile hooks, the reader pool, the engine.
  OpenParts parts;
  parts.path = canonical_path;
  parts.lock_file = std::move(locked->lock);
  parts.writer = std::move(writer);
  parts.subscribers = subscribers;
  parts.profiling_enabled = profiling_enabled;
  parts.slow_threshold_ms = slow_threshold;
  parts.embedder = std::move(prelude->embedder);
  parts.identity = std::move(prelude->identity);
  parts.wal_attribution = wal;
  parts.writer_mutex = writer_mutex;
  parts.wal_truncation = wal_truncation;
  parts.environment = std::make_shared<const process::Environment>(environment);
  parts.dense_disabled = dense_disabled;
  parts.dense_disabled_reason = std::move(dense_disabled_reason);
  parts.last_write_cursor = *last_cursor;
  std::shared_ptr<Engine> engine(new Engine(std::move(parts)), drop_engine);
  engine->projection_ = std::move(projection);

  install_profile_callback(*engine->writer_, subscribers, profiling_enabled, slow_threshold,
                           engine->profile_contexts_);
  for (auto* group : {&reader_connections, &companion_connections}) {
    for (sql::Connection& reader : *group) {
      install_profile_callback(reader, subscribers, profiling_enabled, slow_threshold, engine->profile_contexts_);
    }
  }
  engine->readers_ = std::make_unique<ReaderWorkerPool>(std::move(reader_connections), wal, wal_truncation->gate(),
                                                        std::move(companion_connections));

  // 23. The final wake-up, only when the runtime can embed.
  if (engine->embedder_usable()) {
    if (grafted) {
      engine->projection_->notify_new_work();
    } else if (auto pending = database_has_pending_projection_work(canonical_path); pending && *pending) {
      engine->projection_->notify_new_work();
    }
  }
  return OpenedEngine{std::move(engine), std::move(report)};
}

Engine::Engine(OpenParts&& parts)
    : path_(std::move(parts.path)),
      lock_file_(std::move(parts.lock_file)),
      writer_mutex_(std::move(parts.writer_mutex)),
      writer_(std::move(parts.writer)),
      subscribers_(std::move(parts.subscribers)),
      profiling_enabled_(std::move(parts.profiling_enabled)),
      slow_threshold_ms_(std::move(parts.slow_threshold_ms)),
      embedder_(std::move(parts.embedder)),
      identity_(std::move(parts.identity)),
      environment_(std::move(parts.environment)),
      perf_search_limit_(perf_search_limit_override(*environment_)),
      wal_attribution_(std::move(parts.wal_attribution)),
      wal_truncation_(std::move(parts.wal_truncation)),
      dense_disabled_reason_(std::move(parts.dense_disabled_reason)),
      last_write_cursor_(parts.last_write_cursor),
      dense_disabled_(parts.dense_disabled) {}

}  // namespace korvane
