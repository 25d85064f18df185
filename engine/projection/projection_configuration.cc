/*
 * Validates and applies a caller's change to the projection registry, and reads the registry back
 * with its dense readiness. configure_projections holds projection commits, takes the writer, and
 * runs the numbered steps in one immediate transaction. The checks come first: request validation,
 * destructive changes, registry limits, and new source paths against every current active body.
 * Drops, declarations with backfill, vector attribute columns and dense-arm enrolment follow. A
 * refusal or an interruption at any step returns before the commit. The helpers below compare a
 * stored projection with its next form to decide whether a change is destructive and to describe
 * it.
 */
#include "engine/projection/projection_configuration.h"

#include <array>
#include <set>

#include "embedder-api/embedder_error.h"
#include "engine/projection/attribute_projection.h"
#include "engine/projection/embedder_profile.h"
#include "engine/engine.h"
#include "engine/projection/pending_projection.h"
#include "engine/projection/projection_cursor.h"
#include "engine/projection/projection_registry_check.h"
#include "engine/projection/vector_enrolment.h"
#include "engine/projection/vector_table.h"
#include "engine/store/storage_failure.h"
#include "platform/sqlite/progress_guard.h"

namespace korvane {

namespace {

// The word functions below index these arrays by the enum's numeric value, so each word's position
// is its mapping.
constexpr std::array<std::string_view, 3> kReasonWords = {"none", "no_runtime", "vector_equivalence_disabled"};
constexpr std::array<std::string_view, 4> kDenseWords = {"not_declared", "unavailable", "embedding", "ready"};

std::unexpected<EngineError> invalid_argument(std::string message) {
  return fail(EngineError::invalid_argument(std::move(message)));
}

// Steps 6-8: names, roles, sources and sub-targets of the request (the rules of
// projection_registry_check.h, in the order the refusals are given).
Result<void> validate_request(const std::vector<ProjectionSpec>& specs, const std::vector<std::string>& drops) {
  std::set<std::string_view> seen;
  for (const ProjectionSpec& spec : specs) {
    // value_or turns "no breach" into SubTargetWithoutSearchable. A clean spec therefore falls
    // through to the duplicate check along with that case, whose refusal waits for the last loop.
    switch (projection_rule_breach(spec.name, StoredProjection::from_spec(spec)).value_or(
        ProjectionRuleBreach::SubTargetWithoutSearchable)) {
      case ProjectionRuleBreach::InvalidName:
        return invalid_argument("invalid projection attribute name: " + quoted_projection_name(spec.name));
      case ProjectionRuleBreach::NoRoles:
        return invalid_argument("projection '" + spec.name + "' declares no roles");
      case ProjectionRuleBreach::InvalidSource:
        return invalid_argument("invalid projection source path for " + quoted_projection_name(spec.name));
      case ProjectionRuleBreach::SubTargetWithoutSearchable:
        break;  // refused after the drops are checked
    }
    // The names are views into `specs`, which lives for the whole call.
    if (!seen.insert(spec.name).second) {
      return invalid_argument("duplicate projection name in one request: '" + spec.name + "'");
    }
  }
  std::set<std::string_view> dropped;
  for (const std::string& name : drops) {
    // Drops are checked by name only; whether a name is registered is left to apply_drops.
    if (!is_valid_attribute_name(name)) {
      return invalid_argument("invalid projection drop name: " + quoted_projection_name(name));
    }
    if (!dropped.insert(name).second) {
      return invalid_argument("duplicate projection drop in one request: '" + name + "'");
    }
  }
  // This breach is reported only after every drop passes, as a bare validation error with no
  // message.
  for (const ProjectionSpec& spec : specs) {
    if (projection_rule_breach(spec.name, StoredProjection::from_spec(spec)) ==
        ProjectionRuleBreach::SubTargetWithoutSearchable) {
      return fail(ErrorCode::WriteValidationError);
    }
  }
  return {};
}

// A linear scan of the drop list.
bool contains(const std::vector<std::string>& names, std::string_view name) {
  for (const std::string& item : names) {
    if (item == name) return true;
  }
  return false;
}

// Step 9: destructive changes of projections not dropped in the same request. Returns
// whether a dropped filterable projection comes back with another source.
Result<bool> check_destructive_changes(sql::Connection& conn, const std::vector<ProjectionSpec>& specs,
                                       const std::vector<std::string>& drops) {
  auto registry = load_projection_registry(conn);
  if (!registry) return fail_storage(registry.error(), conn);
  bool refresh_values = false;
  // Only names already registered are compared, so a new name is never destructive here.
  for (const ProjectionSpec& spec : specs) {
    auto found = registry->find(spec.name);
    if (found == registry->end()) continue;
    const StoredProjection next = StoredProjection::from_spec(spec);
    if (contains(drops, spec.name)) {
      // A name dropped and redeclared in one request may change anything. Only a new source on a
      // filterable redeclaration asks for a refresh of the vector attribute values: dropping
      // 'price' and redeclaring it filterable from another path sets the flag.
      if (found->second.source != next.source && next.has_role(ProjectionRole::Filterable)) refresh_values = true;
    } else if (is_destructive_projection_change(found->second, next)) {
      return fail(EngineError::projection_destructive(spec.name, describe_projection_delta(found->second, next)));
    }
  }
  return refresh_values;
}

// Refuses a request that would leave the registry past one of its limits (more
// projections than a registry holds, more filterable ones than the vector table takes),
// before anything changes.
Result<void> check_registry_limits(sql::Connection& conn, const std::vector<ProjectionSpec>& specs,
                                   const std::vector<std::string>& drops) {
  auto registry = load_projection_registry(conn);
  if (!registry) return fail_storage(registry.error(), conn);
  // The counts describe the registry as the request would leave it: kept names plus requested
  // names, with a redeclared name counted once. A registry of a and filterable b, with b dropped
  // and filterable c added, gives 2 names and 1 filterable.
  std::set<std::string_view> names, filterable;
  for (const auto& [name, stored] : *registry) {
    if (contains(drops, name)) continue;
    names.insert(name);
    if (stored.has_role(ProjectionRole::Filterable)) filterable.insert(name);
  }
  for (const ProjectionSpec& spec : specs) {
    names.insert(spec.name);
    if (spec.roles.contains(ProjectionRole::Filterable)) filterable.insert(spec.name);
  }
  const auto limit = registry_limit_breach(names.size(), filterable.size());
  if (!limit) return {};
  // The count reported is the one for whichever limit was passed.
  return invalid_argument(registry_limit_words(*limit) + "; this request would make " +
                          std::to_string(*limit == RegistryLimit::Projections ? names.size() : filterable.size()));
}

// Step 10: a new source path must hold a scalar in every current active body. The
// refusal names the first node that does not (by its logical id, else its write cursor)
// in the write road's words for the same conflict.
Result<void> check_source_paths_scalar(sql::Connection& conn, const std::vector<ProjectionSpec>& specs) {
  for (const ProjectionSpec& spec : specs) {
    // Only specs with a source are checked, and each such spec scans every current active node
    // again.
    if (!spec.source) continue;
    const StoredProjection next = StoredProjection::from_spec(spec);
    auto stmt = conn.prepare(
        "SELECT body, logical_id, write_cursor FROM canonical_nodes WHERE superseded_at IS NULL AND state = 'active'");
    if (!stmt) return fail_storage(stmt.error(), conn);
    while (true) {
      auto has_row = stmt->step();
      if (!has_row) return fail_storage(has_row.error(), conn);
      if (!*has_row) break;
      // Only a composite terminal at the path refuses; any other result moves on to the next node.
      auto composite = nested_projection_terminal_is_composite(conn, stmt->column_text(0), spec.name, next);
      if (!composite) return fail_storage(composite.error(), conn);
      if (!*composite) continue;
      // The node is named by its escaped logical id, or by its write cursor when the logical id is
      // NULL.
      const std::string node = stmt->column_is_null(1)
                                   ? "node at write cursor " + std::to_string(stmt->column_int64(2)) +
                                         " (it has no logical id)"
                                   : "node " + quote_escaped(stmt->column_text(1));
      return fail(EngineError::with_detail(ErrorCode::WriteValidationError,
                                           node + ": " + composite_source_refusal(spec.name, next) +
                                               "; nothing was configured"));
    }
  }
  return {};
}

// Step 12: drops of registered projections, with their attribute rows.
sql::SqlResult<std::vector<std::string>> apply_drops(sql::Connection& conn, const std::vector<std::string>& drops) {
  auto registry = load_projection_registry(conn);
  if (!registry) return std::unexpected(registry.error());
  std::vector<std::string> dropped;
  for (const std::string& name : drops) {
    // A name that is not registered is skipped and left out of delta.dropped.
    if (!registry->contains(name)) continue;
    if (auto done = clear_attribute_projection(conn, name); !done) return std::unexpected(done.error());
    if (auto done = remove_projection_row(conn, name); !done) return std::unexpected(done.error());
    dropped.push_back(name);
  }
  return dropped;
}

// Step 13: new and changed declarations, persisted and backfilled.
Result<void> apply_declarations(sql::Connection& conn, const std::vector<ProjectionSpec>& specs,
                                ProjectionDelta& delta) {
  // Reloaded after the drops, so a dropped and redeclared name is not found and is written as new.
  auto registry = load_projection_registry(conn);
  if (!registry) return fail_storage(registry.error(), conn);
  for (const ProjectionSpec& spec : specs) {
    const StoredProjection next = StoredProjection::from_spec(spec);
    auto found = registry->find(spec.name);
    if (found != registry->end()) {
      // An identical redeclaration writes nothing and adds nothing to the delta.
      if (found->second == next) continue;
      // Step 9 already refuses these for names not dropped, so this repeats that refusal.
      if (is_destructive_projection_change(found->second, next)) {
        return fail(EngineError::projection_destructive(spec.name, describe_projection_delta(found->second, next)));
      }
    }
    if (auto done = persist_projection_row(conn, spec.name, next); !done) return fail_storage(done.error(), conn);
    // Every new or changed declaration has its attribute rows cleared and then rebuilt from the
    // bodies.
    if (auto done = clear_attribute_projection(conn, spec.name); !done) return fail_storage(done.error(), conn);
    if (auto done = backfill_attribute(conn, spec.name, next); !done) return fail_storage(done.error(), conn);
    // Listed as built when its roles want attribute rows, and as deferred when it is rankable or
    // declares a vector, so one name can appear in both lists.
    if (StoredProjection::wants_eav(next.roles)) delta.built.push_back(spec.name);
    if (next.has_role(ProjectionRole::Rankable) || next.vector_declared) delta.deferred.push_back(spec.name);
  }
  return {};
}

// Step 14: the vector table's attribute columns follow the filterable projections.
Result<void> align_vector_attr_columns(sql::Connection& conn, bool refresh_values) {
  auto dimension = default_profile_dimension(conn);
  // Without a default profile dimension the step does nothing and succeeds.
  if (!dimension) return {};
  if (refresh_values) {
    if (auto done = refresh_vector_attr_values(conn, *dimension); !done) return fail_storage(done.error(), conn);
  } else if (auto done = reconcile_vector_attr_columns(conn, *dimension); !done) {
    return fail_storage(done.error(), conn);
  }
  return {};
}

// Step 16: enrolment follows the declared dense arm. True when backfill work was queued.
sql::SqlResult<bool> align_dense_arm(sql::Connection& conn, bool declared_before, bool usable,
                                     ProjectionDelta& delta) {
  // Read after the declarations, so it reflects the registry this request leaves.
  auto declared = vector_projection_declared(conn);
  if (!declared) return std::unexpected(declared.error());
  // While a vector projection is declared, the kinds without a source-type mapping are reported,
  // and backfill is queued only when the embedder is usable.
  if (*declared) {
    auto unsupported = unsupported_vector_kinds(conn);
    if (!unsupported) return std::unexpected(unsupported.error());
    delta.vector_unsupported_kinds = std::move(*unsupported);
    if (!usable) return false;
    return enqueue_declared_vector_backfill(conn);
  }
  // With nothing declared now, the registry's vector node kinds are unenrolled if a vector
  // projection was declared before this request, or if the registry still governs an inert dense
  // arm.
  bool unenrol = declared_before;
  if (!unenrol) {
    auto inert = registry_governs_an_inert_dense_arm(conn);
    if (!inert) return std::unexpected(inert.error());
    unenrol = *inert;
  }
  if (unenrol) {
    if (auto done = unenrol_registry_vector_node_kinds(conn); !done) return std::unexpected(done.error());
  }
  return false;
}

}  // namespace

std::string_view runtime_unavailability_reason_word(RuntimeUnavailabilityReason reason) {
  // Indexes kReasonWords by the enum's value.
  return kReasonWords[static_cast<size_t>(reason)];
}

std::string_view projection_dense_readiness_word(ProjectionDenseReadiness readiness) {
  return kDenseWords[static_cast<size_t>(readiness)];
}

std::string quoted_projection_name(std::string_view name) { return quote_escaped(name); }

bool is_destructive_projection_change(const StoredProjection& stored, const StoredProjection& next) {
  // Removing any stored role is destructive, while adding roles is not: going from {filterable} to
  // {filterable, rankable} passes.
  for (ProjectionRole role : stored.roles) {
    if (!next.roles.contains(role)) return true;
  }
  // Adding a sub-target is allowed. Removing one, or changing its tokenizer or embedder, is
  // destructive, and so is any change of source.
  if (stored.fts_declared && (!next.fts_declared || stored.fts_tokenizer != next.fts_tokenizer)) return true;
  if (stored.vector_declared && (!next.vector_declared || stored.vector_embedder != next.vector_embedder)) {
    return true;
  }
  return stored.source != next.source;
}

std::string describe_projection_delta(const StoredProjection& stored, const StoredProjection& next) {
  std::vector<std::string> parts;
  for (ProjectionRole role : stored.roles) {
    if (!next.roles.contains(role)) parts.push_back("role '" + std::string(projection_role_word(role)) + "' removed");
  }
  if (stored.fts_declared) {
    if (!next.fts_declared) {
      parts.emplace_back("fts sub-target removed");
    } else if (stored.fts_tokenizer != next.fts_tokenizer) {
      parts.emplace_back("fts tokenizer changed");
    }
  }
  if (stored.vector_declared) {
    if (!next.vector_declared) {
      parts.emplace_back("vector sub-target removed");
    } else if (stored.vector_embedder != next.vector_embedder) {
      parts.emplace_back("vector embedder changed");
    }
  }
  if (stored.source != next.source) parts.emplace_back("source path changed");
  // The parts follow the order of the checks above and are joined with "; ". The fallback text
  // covers projections that differ in nothing checked here.
  if (parts.empty()) return "incompatible change";
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text.append("; ");
    text.append(part);
  }
  return text;
}

sql::SqlResult<bool> registry_governs_an_inert_dense_arm(sql::Connection& conn) {
  auto declared = registry_declares_vector_rows(conn);
  // An error, or a registry that declares no vector rows, is returned as it is. The arm is inert
  // when vector rows are declared but no vector projection governs them.
  if (!declared || !*declared) return declared;
  auto governing = vector_projection_declared(conn);
  if (!governing) return std::unexpected(governing.error());
  return !*governing;
}

sql::SqlResult<std::vector<std::string>> unsupported_vector_kinds(sql::Connection& conn) {
  auto kinds = vector_eligible_node_kinds(conn);
  if (!kinds) return std::unexpected(kinds.error());
  std::vector<std::string> unsupported;
  for (std::string& kind : *kinds) {
    // These kinds are eligible for vectors but have no source-type mapping; commit_embedded
    // refuses such kinds.
    if (!resolve_source_type(kind)) unsupported.push_back(std::move(kind));
  }
  return unsupported;
}

// ---- the engine's entry points ---------------------------------------------------

Result<ProjectionDelta> Engine::configure_projections(const std::vector<ProjectionSpec>& specs,
                                                      const std::vector<std::string>& drops,
                                                      const time::Interruption& interruption) {
  // Refused while the engine is closing; the deferred-close scope then covers the rest of the
  // call.
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  const DeferredCloseScope close_when_done(*this);
  const time::Interruption stopping = call_interruption(interruption);
  // No wait for the embedding backlog: vectors committed after the change are made under
  // the layout and enrolment the commit reads in its own transaction. Only a commit in
  // progress is waited for.
  auto commits_held = hold_projection_commits(stopping);
  if (!commits_held) return std::unexpected(commits_held.error());
  // Read once before the transaction; align_dense_arm uses it to decide whether backfill is
  // queued.
  const bool usable = embedder_usable();
  ProjectionDelta delta;
  // The checks and backfills read every current node: on a large file they take seconds,
  // so their statements answer the interruption; the transaction then rolls back whole.
  // Asking it runs the caller's signal handlers while this thread holds the writer and
  // the commit hold: a handler that calls the engine is refused (lock_held_by_this_thread),
  // a close it makes stops this call.
  auto configure = [&]() -> Result<bool> {
    // Order of holds: projection commits first, then the writer lock, then the immediate
    // transaction.
    auto lock = lock_writer();
    if (!lock) return std::unexpected(lock.error());
    if (auto ready = writer_ready_for_change(); !ready) return std::unexpected(ready.error());
    sql::Connection& conn = *writer_;
    time::InterruptionPoll poll(stopping);
    // The progress guard lets long statements consult the poll, so an interruption stops a
    // statement partway through a scan.
    const sql::ProgressGuard stop(conn, [&poll] { return poll.requested(); });
    // Immediate rather than deferred: the write lock is taken up front, so a projection
    // commit landing between the checks and the changes cannot fail the configuration
    // with a stale snapshot; it waits for the busy time-out instead.
    auto tx = sql::Transaction::begin(conn, "BEGIN IMMEDIATE");
    if (!tx) return fail_storage(tx.error(), conn);
    lock_taken_for_tests("writer");
    // The checks on the request alone come first, so a malformed request is refused before any
    // table is read.
    if (auto valid = validate_request(specs, drops); !valid) return std::unexpected(valid.error());
    auto refresh_values = check_destructive_changes(conn, specs, drops);
    if (!refresh_values) return std::unexpected(refresh_values.error());
    if (auto fits = check_registry_limits(conn, specs, drops); !fits) return std::unexpected(fits.error());
    if (auto scalar = check_source_paths_scalar(conn, specs); !scalar) return std::unexpected(scalar.error());
    // Read before the drops change the registry, to know whether a dense arm was declared before
    // this request.
    auto declared_before = vector_projection_declared(conn);
    if (!declared_before) return fail_storage(declared_before.error(), conn);
    auto dropped = apply_drops(conn, drops);
    if (!dropped) return fail_storage(dropped.error(), conn);
    delta.dropped = std::move(*dropped);
    if (auto declared = apply_declarations(conn, specs, delta); !declared) return std::unexpected(declared.error());
    if (auto aligned = align_vector_attr_columns(conn, *refresh_values); !aligned) {
      return std::unexpected(aligned.error());
    }
    // Computed before the dense-arm step, so the unsupported kinds found there do not change it.
    delta.unchanged = delta.built.empty() && delta.dropped.empty() && delta.deferred.empty();
    auto enqueued = align_dense_arm(conn, *declared_before, usable, delta);
    if (!enqueued) return fail_storage(enqueued.error(), conn);
    // The commit comes after every step, so a failure anywhere earlier returns with nothing
    // committed.
    if (auto committed = tx->commit(); !committed) return fail_storage(committed.error(), conn);
    wal_truncation_->keep_under_bound(conn);
    return *enqueued;
  };
  auto queued = configure();
  // When the interruption was requested, the stopped-call code replaces whatever error the step
  // returned.
  if (!queued) return fail(stopping.was_requested() ? EngineError(stopped_call_code()) : queued.error());
  // A change that queued nothing may still have ended pending work (a dropped vector
  // projection): the runtime and a waiting drain look again.
  if (*queued || !delta.unchanged) projection_->notify_new_work();
  // Counted only for a configuration that succeeded.
  counters_.admin_ops.fetch_add(1);
  return delta;
}

Result<std::vector<ProjectionSpec>> Engine::read_projections() {
  if (closing_.load()) return fail(ErrorCode::ClosingError);
  // Read before the writer lock is taken.
  const bool usable = embedder_usable();
  auto lock = lock_writer();
  if (!lock) return std::unexpected(lock.error());
  // The writer can be gone once the lock is held, and that is reported as closing.
  if (!writer_) return fail(ErrorCode::ClosingError);
  auto registry = load_projection_registry(*writer_);
  if (!registry) return fail_storage(registry.error(), *writer_);
  std::vector<ProjectionSpec> specs;
  // Computed at most once and shared by every vector spec. It is Unavailable without a usable
  // embedder, Embedding while any row owes a vector, and Ready when none does.
  std::optional<DenseReadiness> readiness;
  for (const auto& [name, stored] : *registry) {
    ProjectionSpec spec = StoredProjection::to_spec(name, stored);
    if (spec.vector) {
      if (!readiness) {
        readiness = DenseReadiness::Unavailable;
        if (usable) {
          auto pending = connection_has_pending_projection_work(*writer_);
          if (!pending) return fail_storage(pending.error(), *writer_);
          readiness = *pending ? DenseReadiness::Embedding : DenseReadiness::Ready;
        }
      }
      // Specs without a vector sub-target leave vector_dense_readiness unset.
      spec.vector_dense_readiness = readiness;
    }
    specs.push_back(std::move(spec));
  }
  return specs;
}

}  // namespace korvane
