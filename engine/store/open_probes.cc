/*
 * Checks, before or while opening, whether a database is unreadable or damaged, and turns SQLite
 * and migration failures into open errors. The header and schema probes each run one statement
 * through the writer, and map_open_sqlite_error tags any failure with the stage. probe_wal_sidecar
 * reads the log's raw header bytes without SQLite. reject_legacy_shape refuses a file holding the
 * old tables. map_migration_error turns each migration error into an open error, sending failures
 * caused by the disk or a lock to open_step_failure instead of calling the file wrong.
 */
#include "engine/store/open_probes.h"

#include <cstdint>

#include "embedder-api/embedder_error.h"
#include "engine/store/open_failure.h"
#include "platform/fs/regular_file.h"

namespace korvane {

namespace {

// Only whether prepare and the first step succeed matters; the row itself is never read.
OpenResult<void> probe_query(sql::Connection& writer, std::string_view query, OpenStage stage) {
  auto stmt = writer.prepare(query);
  if (!stmt) return std::unexpected(map_open_sqlite_error(stmt.error(), stage));
  auto row = stmt->step();
  if (!row) return std::unexpected(map_open_sqlite_error(row.error(), stage));
  return {};
}

// Big-endian decode: the bytes 00 00 10 00 give 4096.
uint32_t read_be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

OpenResult<void> probe_database_header(sql::Connection& writer) {
  return probe_query(writer, "PRAGMA application_id", OpenStage::HeaderProbe);
}

OpenResult<void> probe_open_integrity(sql::Connection& writer) {
  return probe_query(writer, "SELECT COUNT(*) FROM sqlite_schema", OpenStage::SchemaProbe);
}

OpenResult<void> probe_wal_sidecar(const std::string& canonical_path) {
  const std::string wal_path = canonical_path + "-wal";
  constexpr size_t kHeaderBytes = 32;
  auto start = fs::read_file_start(wal_path, kHeaderBytes);
  // A log that is missing, unreadable or shorter than a header passes, and is left for SQLite to
  // handle.
  if (!start || start->size() < kHeaderBytes) return {};
  const auto* header = reinterpret_cast<const unsigned char*>(start->data());
  const uint32_t magic = read_be32(header);
  const uint32_t page_size = read_be32(header + 8);
  const bool magic_ok = magic == 0x377F0682u || magic == 0x377F0683u;
  // The page size must be a power of two from 512 to 65536: 4096 passes, but 3000 fails because
  // 3000 & 2999 is not zero.
  const bool page_ok = page_size >= 512 && page_size <= 65536 && (page_size & (page_size - 1)) == 0;
  if (magic_ok && page_ok) return {};
  Corruption damaged = Corruption::of_stage(OpenStage::WalReplay);
  damaged.path = canonical_path;
  damaged.finding = std::string(corruption_stage_finding(OpenStage::WalReplay)) +
                    ": the rows written since its last checkpoint are in " + quote_escaped(wal_path) +
                    ", which was left as it was (repair its header, or put back a copy of it, to open them; moving "
                    "it aside opens the database without them)";
  return std::unexpected(EngineOpenError(std::move(damaged)));
}

bool table_exists(sql::Connection& conn, std::string_view name) {
  auto found = conn.query_int64("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1", name);
  return found && found->has_value();
}

OpenResult<void> reject_legacy_shape(sql::Connection& writer) {
  // The first legacy table found decides the refusal; an unreadable user_version is reported as 0.
  for (std::string_view legacy : {"kelmar_nodes", "kelmar_edges", "kelmar_chunks"}) {
    if (!table_exists(writer, legacy)) continue;
    auto version = schema::user_version(writer);
    IncompatibleSchemaVersion refusal{version ? *version : 0u, schema::kSupportedSchemaVersion};
    refusal.legacy_table = legacy;
    return std::unexpected(EngineOpenError(std::move(refusal)));
  }
  return {};
}

EngineOpenError map_open_sqlite_error(const sql::SqliteError& error, OpenStage stage) {
  // The codes are compared without masking, so an extended code that carries either value only in
  // its low byte becomes OpenIo instead.
  if (error.code == 11 || error.code == 26) return Corruption::of_stage(stage, error.code);
  return OpenIo{"could not open database", error.code, error.message, error.system_errno};
}

EngineOpenError map_migration_error(schema::SchemaMigrationError error, const std::string& path) {
  struct Map {
    const std::string& path;
    EngineOpenError operator()(schema::TooNew& e) const {
      IncompatibleSchemaVersion refusal{e.found, e.supported};
      refusal.path = path;
      return refusal;
    }
    EngineOpenError operator()(schema::StepFailed& e) const {
      // The failed step is the last one reported, or 0 when no step reported anything.
      uint32_t step = e.reports.empty() ? 0 : e.reports.back().step_id;
      // The disk or a lock stopped the step, not the step itself: said as it is.
      if (failure_outside_the_file(e.failure)) {
        return open_step_failure("could not apply schema migration step " + std::to_string(step), e.failure);
      }
      return MigrationFailed{step, e.version_before, e.version_after, {}, path, std::move(e.reason)};
    }
    EngineOpenError operator()(schema::MigrationMessage& e) const {
      if (e.failure && failure_outside_the_file(*e.failure)) return open_step_failure(std::move(e.message), *e.failure);
      // Without a finding or a path there is nothing to name, so only the message is kept.
      if (e.finding.empty() || path.empty()) return OpenIo{std::move(e.message)};
      return OpenIo{e.message + ": " + quote_escaped(path) + " " + e.finding + "; it was refused and left as it was"};
    }
    EngineOpenError operator()(schema::VersionContradicted& e) const {
      // No step ran, so the step is 0 and the version before and after is the same contradicted
      // version.
      return MigrationFailed{0, e.version, e.version, e.describe() + e.way_out(path), path, {}};
    }
    EngineOpenError operator()(schema::ShapeMismatch& e) const {
      Corruption refusal = Corruption::of_stage(OpenStage::SchemaProbe);
      refusal.path = path;
      refusal.finding = "says it is at korvane's schema version " + std::to_string(e.version) +
                        ", but does not hold what that version has: " + e.describe() +
                        ". It is the database of another application, or a korvane database whose tables were "
                        "dropped or changed; it was refused and left as it was";
      return refusal;
    }
  };
  // Map holds the path by reference, which lasts only for this call.
  return std::visit(Map{path}, error);
}

}  // namespace korvane
