#include "engine/erasure/fulltext_erasure.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <string_view>

#include "engine/store/cursor_set.h"

namespace korvane {

namespace {

// Set once every table has been rebuilt by an erasure of this build, or made in
// secure-delete mode, so that no segment key holds a term an older build's erasure removed.
constexpr std::string_view kKeysSoundKey = schema::kFulltextKeysSoundKey;

std::atomic<int> road_override{-1};

sql::SqlResult<FulltextErasureSize> erasure_size(sql::Connection& conn, const schema::FulltextTable& table,
                                                 const std::string& list) {
  auto rows = conn.prepare_cached(table.erased_sizes);
  if (!rows) return std::unexpected(rows.error());
  if (auto bound = rows->bind_text(1, list); !bound) return std::unexpected(bound.error());
  return schema::fulltext_size(conn, table, *rows);
}

sql::SqlResult<void> run(sql::Connection& conn, std::string_view statement) {
  if (auto done = conn.execute(statement); !done) return std::unexpected(done.error());
  return {};
}

sql::SqlResult<bool> keys_sound(sql::Connection& conn) {
  auto value = conn.query_text("SELECT value FROM _korvane_open_state WHERE key = ?1", kKeysSoundKey);
  if (!value) return std::unexpected(value.error());
  return *value == std::optional<std::string>("1");
}

}  // namespace

sql::SqlResult<std::vector<FulltextErasureSize>> fulltext_erasure_sizes(sql::Connection& conn,
                                                                       std::span<const int64_t> cursors) {
  const std::string list = cursor_set_json(cursors);
  std::vector<FulltextErasureSize> sizes;
  for (const schema::FulltextTable& table : schema::fulltext_tables()) {
    auto size = erasure_size(conn, table, list);
    if (!size) return std::unexpected(size.error());
    sizes.push_back(*size);
  }
  return sizes;
}

void set_fulltext_road_override(std::optional<FulltextRoad> road) {
  road_override.store(road ? static_cast<int>(*road) : -1);
}

sql::SqlResult<uint64_t> prepare_fulltext_erasure(sql::Connection& conn, std::span<const int64_t> cursors) {
  const std::string list = cursor_set_json(cursors);
  auto sound = keys_sound(conn);
  if (!sound) return std::unexpected(sound.error());
  const int forced = road_override.load();
  uint64_t taken = 0;
  for (const schema::FulltextTable& table : schema::fulltext_tables()) {
    auto mode = conn.query_int64(table.mode);
    if (!mode) return std::unexpected(mode.error());
    if (auto done = run(conn, table.cursor_index); !done) return std::unexpected(done.error());
    if (*sound && *mode == std::optional<int64_t>{1}) {
      // Past the table's first erasure: the road of the lower cost.
      FulltextRoad road = FulltextRoad::RowByRow;
      if (forced >= 0) {
        road = static_cast<FulltextRoad>(forced);
      } else {
        auto size = erasure_size(conn, table, list);
        if (!size) return std::unexpected(size.error());
        road = cheaper_fulltext_road(*size);
      }
      if (road == FulltextRoad::RowByRow) continue;
    }
    // The rows leave the stored rows only: the rebuild at the end makes the index of
    // what stays, so the index needs no delete markers of them (which would cost a
    // tokenization of each). It also drops the entries and terms of rows deleted
    // before the table was in secure-delete mode.
    if (auto done = run(conn, table.switch_off); !done) return std::unexpected(done.error());
    auto deleted = conn.execute(table.delete_stored, list);
    if (!deleted) return std::unexpected(deleted.error());
    taken += static_cast<uint64_t>(std::max<int64_t>(*deleted, 0));
  }
  return taken;
}

sql::SqlResult<void> finish_fulltext_erasure(sql::Connection& conn) {
  for (const schema::FulltextTable& table : schema::fulltext_tables()) {
    auto mode = conn.query_int64(table.mode);
    if (!mode) return std::unexpected(mode.error());
    if (*mode != std::optional<int64_t>{0}) continue;
    if (auto done = schema::rebuild_in_secure_delete_mode(conn, table); !done) return done;
  }
  return schema::mark_fulltext_keys_sound(conn);
}

}  // namespace korvane
