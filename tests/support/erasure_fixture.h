// What the erasure tests declare before they write: a full-text attribute projection and
// vector-indexed notes, so that every derived table holds rows of the erased source.
#pragma once

#include <gtest/gtest.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/projection/projection_registry.h"

namespace korvane::testing {

// A filterable, searchable projection `name` with a full-text sub-target, and the kind
// "note" enrolled for vectors.
inline void declare_text_projection_and_note_vectors(Engine& engine, const std::string& name) {
  StoredProjection stored;
  stored.roles = {ProjectionRole::Filterable, ProjectionRole::Searchable};
  stored.fts_declared = true;
  ASSERT_TRUE(engine.with_writer<void>([&](sql::Connection& conn) -> Result<void> {
    if (!persist_projection_row(conn, name, stored)) return fail(ErrorCode::StorageError);
    if (!conn.execute("INSERT INTO _korvane_vector_kinds(kind, profile, created_at) VALUES('note', 'default', 0)")) {
      return fail(ErrorCode::StorageError);
    }
    return {};
  }));
}

// The terms `table`'s index holds, read through a temporary vocabulary table.
inline std::set<std::string> fulltext_terms(sql::Connection& conn, const std::string& table) {
  std::set<std::string> terms;
  auto made = conn.execute("CREATE VIRTUAL TABLE IF NOT EXISTS temp.words_" + table + " USING fts5vocab(main, " +
                           table + ", 'row')");
  EXPECT_TRUE(made.has_value()) << table << ": " << (made ? "" : made.error().message);
  auto words = conn.prepare("SELECT term FROM temp.words_" + table);
  EXPECT_TRUE(words.has_value());
  while (words && words->step().value_or(false)) terms.insert(words->column_text(0));
  return terms;
}

// The keys of `table`'s index b-tree (its "_idx" table) that reveal a word of `erased`.
// The index keeps, for every leaf page but the first of a segment, a prefix of the leaf's
// first word long enough to tell it from the last word of the leaf before; a key reveals a
// word when it equals, holds or begins it and begins no word of `live` (the table's terms).
inline std::vector<std::string> fulltext_keys_revealing(sql::Connection& conn, const std::string& table,
                                                        const std::set<std::string>& live,
                                                        const std::set<std::string>& erased) {
  std::vector<std::string> revealing;
  auto keys = conn.prepare("SELECT term FROM " + table + "_idx WHERE length(term) > 1");
  EXPECT_TRUE(keys.has_value());
  while (keys && keys->step().value_or(false)) {
    const std::vector<uint8_t> bytes = keys->column_blob(0);
    const std::string key(bytes.begin() + 1, bytes.end());  // after the index's own first byte
    auto live_after = live.lower_bound(key);
    if (live_after != live.end() && live_after->starts_with(key)) continue;  // a prefix of a kept word
    auto erased_after = erased.lower_bound(key);
    const bool prefix_of_erased = erased_after != erased.end() && erased_after->starts_with(key);
    const bool holds_erased = erased_after != erased.begin() && key.starts_with(*std::prev(erased_after));
    if (prefix_of_erased || holds_erased) revealing.push_back(key);
  }
  return revealing;
}

}  // namespace korvane::testing
