// The write entry point: events, validation and the commit of one batch under the
// writer mutex, and the engine's write cursor.
#include <chrono>

#include "embedder-api/embedder_error.h"

#include "engine/projection/attribute_projection.h"
#include "engine/write/batch_commit.h"
#include "engine/engine.h"
#include "engine/projection/projection_registry.h"
#include "engine/store/storage_failure.h"
#include "engine/write/batch_enrolment.h"
#include "engine/write/write_validation.h"

namespace korvane {

namespace {

using lifecycle::EventPhase;
using lifecycle::EventSource;
using lifecycle::EventSurface;
using lifecycle::LifecycleEvent;

// Strictly longer than `threshold_ms`, compared to the nanosecond.
bool exceeds_threshold_ms(std::chrono::steady_clock::duration elapsed, uint64_t threshold_ms) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  if (ns <= 0) return false;
  if (threshold_ms > static_cast<uint64_t>(INT64_MAX) / 1'000'000) return false;
  return static_cast<uint64_t>(ns) > threshold_ms * 1'000'000;
}

// A refusal of one item of the batch, named by its place and kind as the Python layer
// names its own ("batch[2] (node): ..."). Other errors keep their text.
EngineError item_refusal(const std::vector<PreparedWrite>& items, const PreparedWrite& item, EngineError error) {
  const ErrorCode code = error.code();
  if (code != ErrorCode::WriteValidationError && code != ErrorCode::OpStoreError &&
      code != ErrorCode::SchemaValidationError) {
    return error;
  }
  const auto index = static_cast<size_t>(&item - items.data());
  std::string detail = "batch[" + std::to_string(index) + "] (" + describe_write_item(item) + ")";
  if (!error.text().empty()) detail += ": " + error.text();
  return EngineError::with_detail(code, std::move(detail));
}

EventSurface surface_of(const std::vector<PreparedWrite>& items) {
  if (items.empty()) return EventSurface::Write;
  for (const PreparedWrite& item : items) {
    if (!std::holds_alternative<AdminSchemaWrite>(item)) return EventSurface::Write;
  }
  return EventSurface::Admin;
}

// A node body may not hold an object or an array where a declared projection takes its
// value from a nested source path.
Result<void> check_nested_sources(sql::Connection& writer, const std::vector<PreparedWrite>& items,
                                  const ProjectionRegistry& registry) {
  bool any_source = false;
  for (const auto& [name, stored] : registry) any_source = any_source || stored.source.has_value();
  if (!any_source) return {};
  for (const PreparedWrite& item : items) {
    const auto* node = std::get_if<NodeWrite>(&item);
    if (!node) continue;
    for (const auto& [name, stored] : registry) {
      auto composite = nested_projection_terminal_is_composite(writer, node->body, name, stored);
      if (!composite) return fail_storage(composite.error(), writer);
      if (*composite) {
        return fail(item_refusal(
            items, item,
            EngineError::with_detail(ErrorCode::WriteValidationError, composite_source_refusal(name, stored))));
      }
    }
  }
  return {};
}

}  // namespace

Result<WriteReceipt> Engine::write(const std::vector<PreparedWrite>& items, const time::Interruption& interruption) {
  // The schema checks of operational records can run long (a large record, a schema that
  // applies its subschemas over and over): they answer the caller's interruption, asked
  // with the writer lock held, so a close made by a handler stops this call.
  const DeferredCloseScope close_when_done(*this);
  const time::Interruption stopping = call_interruption(interruption);
  const EventSurface surface = surface_of(items);
  subscribers_->dispatch(LifecycleEvent{std::nullopt, surface, EventPhase::Started, EventSource::Engine});
  const auto started = std::chrono::steady_clock::now();

  auto result = [&]() -> Result<WriteReceipt> {
    if (closing_.load()) return fail(ErrorCode::ClosingError);
    if (items.empty()) {
      return fail(EngineError::with_detail(ErrorCode::WriteValidationError,
                                           "the batch is empty: a write takes at least one item"));
    }
    auto lock = lock_writer();
    if (!lock) return std::unexpected(lock.error());
    if (auto ready = writer_ready_for_change(); !ready) return std::unexpected(ready.error());
    sql::Connection& writer = *writer_;

    std::vector<WriteItemClass> classes;
    classes.reserve(items.size());
    time::InterruptionPoll poll(stopping);
    const json_schema::StopCheck stop = [&poll] { return poll.requested(); };
    for (const PreparedWrite& item : items) {
      auto cls = validate_write(writer, item, stop);
      if (!cls && stopping.was_requested()) return fail(stopped_call_code());
      if (!cls) return fail(item_refusal(items, item, std::move(cls.error())));
      classes.push_back(*cls);
    }
    auto registry = load_projection_registry(writer);
    if (!registry) return fail_storage(registry.error(), writer);
    if (auto ok = check_nested_sources(writer, items, *registry); !ok) return std::unexpected(ok.error());

    // Vector enrolment of new node kinds (committed on its own), then whether the
    // projection runtime must wake.
    auto reenqueued = enrol_batch_vector_kinds(writer, items, embedder_usable());
    if (!reenqueued) return std::unexpected(reenqueued.error());
    auto jobs = collect_projection_jobs(writer, items);
    if (!jobs) return std::unexpected(jobs.error());
    bool wake = *reenqueued || !jobs->empty();
    for (const PreparedWrite& item : items) {
      const auto* edge = std::get_if<EdgeWrite>(&item);
      wake = wake || (edge && edge->body);
    }

    const uint64_t base = last_write_cursor_.load();
    auto dangling = commit_batch(writer, items, classes, base, mutation_cap_, &*registry);
    if (!dangling) {
      emit_sqlite_internal_error(dangling.error());
      return fail_storage(dangling.error(), writer);
    }
    WriteReceipt receipt;
    receipt.row_cursors.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) receipt.row_cursors.push_back(item_cursor(base, i));
    receipt.cursor = receipt.row_cursors.back();
    receipt.dangling_edge_endpoints = *dangling;
    last_write_cursor_.store(receipt.cursor);
    if (wake && projection_) projection_->notify_new_work();
    wal_truncation_->keep_under_bound(writer);
    return receipt;
  }();

  if (exceeds_threshold_ms(std::chrono::steady_clock::now() - started, slow_threshold_ms_->load())) {
    subscribers_->dispatch(LifecycleEvent{std::nullopt, surface, EventPhase::Slow, EventSource::Engine});
  }
  if (result) {
    if (surface == EventSurface::Admin) {
      counters_.admin_ops.fetch_add(1);
    } else {
      counters_.writes.fetch_add(1);
      counters_.write_rows.fetch_add(items.size());
    }
    subscribers_->dispatch(LifecycleEvent{std::nullopt, surface, EventPhase::Finished, EventSource::Engine});
  } else {
    const std::string_view code = result.error().code_name();
    counters_.record_error(code);
    subscribers_->dispatch(LifecycleEvent{code, surface, EventPhase::Failed, EventSource::Engine});
    subscribers_->dispatch(LifecycleEvent{code, EventSurface::Error, EventPhase::Failed, EventSource::Engine});
  }
  return result;
}

}  // namespace korvane
