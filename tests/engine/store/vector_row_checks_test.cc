// The vector table's own rows as another program may leave them: a row's place in its chunk
// (chunk_id and chunk_offset in vector_default_rowids), the chunk's row and its blobs. Each
// crafted copy of a small table in the engine's layout is driven through every statement
// the engine makes of the table (a point read, the k-nearest pass, a delete, an update, an
// insert), and each statement either fails as damage (SQLITE_CORRUPT_VTAB, the message
// naming the table and the row), leaving every byte of the table as it was, or answers
// exactly as on the unchanged copy.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/engine_error.h"
#include "engine/projection/vector_bytes.h"
#include "engine/projection/vector_table.h"
#include "engine/store/sqlite_vec_extension.h"
#include "engine/store/vector_chunks_check.h"
#include "engine/store/vector_table_damage.h"
#include "platform/sqlite/connection.h"

namespace korvane::testing {
namespace {

constexpr uint32_t kDim = 8;
constexpr int64_t kRows = 20;
constexpr int64_t kDamaged = 5;  // at slot 4 of chunk 1
constexpr int64_t kOther = 9;    // at slot 8 of chunk 1

std::vector<uint8_t> vector_of(int64_t rowid) {
  std::vector<float> values(kDim);
  for (uint32_t i = 0; i < kDim; ++i) values[i] = static_cast<float>(rowid) + 0.125f * static_cast<float>(i);
  return encode_vector_bytes(values);
}

// A table of kRows rows in the engine's layout, all in chunk 1 of one partition.
sql::Connection table() {
  EXPECT_TRUE(register_sqlite_vec_extension().has_value());
  auto conn = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(conn.has_value());
  EXPECT_TRUE(conn->set_extended_result_codes(true));  // as the engine's connections
  EXPECT_TRUE(conn->execute_batch(vector_partition_create_sql(kDim, false, {})));
  for (int64_t rowid = 1; rowid <= kRows; ++rowid) {
    EXPECT_TRUE(conn->execute("INSERT INTO vector_default(rowid, embedding, embedding_bin, source_type, kind, "
                              "created_at, status, live) VALUES(?1, ?2, vec_quantize_binary(?2), 'note', 'note', "
                              "?1, '', 1)",
                              rowid, vector_of(rowid)));
  }
  return std::move(*conn);
}

// Every byte the table keeps, shadow table by shadow table.
std::string table_bytes(sql::Connection& conn) {
  std::string bytes;
  auto tables = conn.prepare("SELECT name FROM sqlite_schema WHERE type = 'table' AND name LIKE 'vector_default_%' "
                             "ORDER BY name");
  EXPECT_TRUE(tables.has_value());
  while (tables->step().value_or(false)) {
    const std::string name = tables->column_text(0);
    auto rows = conn.prepare("SELECT quote(_rowid_), * FROM \"" + name + "\" ORDER BY _rowid_");
    EXPECT_TRUE(rows.has_value());
    while (rows->step().value_or(false)) {
      bytes += name + ":";
      for (int i = 0; i < rows->column_count(); ++i) {
        const auto blob = rows->column_blob(i);
        bytes.append(blob.begin(), blob.end()).push_back('|');
      }
    }
  }
  return bytes;
}

// What a statement did: its rows (or changes), or the failure's code and message.
struct Outcome {
  int code = SQLITE_OK;
  std::string text;
};

Outcome run(sql::Connection& conn, const std::string& statement) {
  auto stmt = conn.prepare(statement);
  if (!stmt) return {stmt.error().code, stmt.error().message};
  Outcome outcome;
  while (true) {
    auto row = stmt->step();
    if (!row) return {row.error().code, row.error().message};
    if (!*row) break;
    for (int i = 0; i < stmt->column_count(); ++i) {
      const auto blob = stmt->column_blob(i);
      outcome.text.append(blob.begin(), blob.end()).push_back('|');
    }
  }
  outcome.text += "changes " + std::to_string(sqlite3_changes(conn.raw()));
  return outcome;
}

std::string json_of(int64_t rowid) {
  std::string out = "[";
  for (float x : decode_vector_bytes(vector_of(rowid))) out += (out.size() > 1 ? "," : "") + std::to_string(x);
  return out + "]";
}

// The statements the engine makes of the table, each touching the damaged row.
const std::map<std::string, std::string>& statements() {
  static const std::map<std::string, std::string> all = {
      {"point read", "SELECT embedding, kind FROM vector_default WHERE rowid = 5"},
      {"other row", "SELECT embedding FROM vector_default WHERE rowid = 9"},
      {"k nearest", "SELECT rowid, distance FROM vector_default WHERE embedding_bin MATCH "
                    "vec_quantize_binary(vec_f32('" + json_of(kDamaged) + "')) AND live = 1 AND k = 20"},
      {"rescored", "WITH c AS (SELECT rowid FROM vector_default WHERE embedding MATCH vec_f32('" + json_of(kDamaged) +
                       "') AND k = 20) SELECT c.rowid, vec_distance_l2(v.embedding, vec_f32('" + json_of(kDamaged) +
                       "')) FROM c JOIN vector_default v ON v.rowid = c.rowid"},
      {"full scan", "SELECT rowid, embedding, kind FROM vector_default"},  // as a reshape copies the rows
      {"delete", "DELETE FROM vector_default WHERE rowid = 5"},
      {"update", "UPDATE vector_default SET kind = 'memo' WHERE rowid = 5"},
      {"insert", "INSERT INTO vector_default(rowid, embedding, embedding_bin, source_type, kind, created_at, status, "
                 "live) VALUES(100, vec_f32('" + json_of(100) + "'), vec_quantize_binary(vec_f32('" + json_of(100) +
                 "')), 'note', 'note', 0, '', 1)"},
  };
  return all;
}

struct Crafted {
  const char* name;
  const char* damage;        // SQL on the table's shadow tables
  const char* finding;       // what a refusal says after "is damaged: "
  std::vector<const char*> refused;  // the statements refused; every other answers as on the unchanged table
  // Statements that miss rows of a chunk they cannot find: damage the open refuses, before any
  // statement can meet it.
  std::vector<const char*> left_to_open = {};
};

bool among(const std::vector<const char*>& names, const std::string& name) {
  return std::find_if(names.begin(), names.end(), [&](const char* n) { return name == n; }) != names.end();
}

const std::vector<Crafted> kCrafted = {
    {"offset wraps onto another row's slot", "UPDATE vector_default_rowids SET chunk_offset = 8 + (1 << 40) WHERE rowid = 5",
     "row 5 of vector_default_rowids has chunk_offset 1099511627784, outside the 1024 slots of a chunk",
     {"full scan", "point read", "rescored", "delete", "update"}},
    {"offset past a 32-bit product", "UPDATE vector_default_rowids SET chunk_offset = 134217731 WHERE rowid = 5",
     "row 5 of vector_default_rowids has chunk_offset 134217731, outside the 1024 slots of a chunk",
     {"full scan", "point read", "rescored", "delete", "update"}},
    {"negative offset", "UPDATE vector_default_rowids SET chunk_offset = -1 WHERE rowid = 5",
     "row 5 of vector_default_rowids has chunk_offset -1, outside the 1024 slots of a chunk",
     {"full scan", "point read", "rescored", "delete", "update"}},
    {"offset not a number", "UPDATE vector_default_rowids SET chunk_offset = 'x' WHERE rowid = 5",
     "row 5 of vector_default_rowids has no chunk_id or chunk_offset integer",
     {"full scan", "point read", "rescored", "delete", "update"}},
    {"chunk id missing", "UPDATE vector_default_rowids SET chunk_id = NULL WHERE rowid = 5",
     "row 5 of vector_default_rowids has no chunk_id or chunk_offset integer",
     {"full scan", "point read", "rescored", "delete", "update"}},
    {"chunk id of no chunk", "UPDATE vector_default_rowids SET chunk_id = 999 WHERE rowid = 5",
     "row 5 of vector_default_rowids is in chunk 999, which has no",
     {"full scan", "point read", "rescored", "delete", "update"}},
    {"another row's slot", "UPDATE vector_default_rowids SET chunk_offset = 8 WHERE rowid = 5",
     "row 5 of vector_default_rowids is at slot 8 of chunk 1, which holds row 9",
     {"full scan", "point read", "rescored", "delete", "update"}},
    {"a free slot", "UPDATE vector_default_rowids SET chunk_offset = 30 WHERE rowid = 5",
     "row 5 of vector_default_rowids is at slot 30 of chunk 1, which holds no row",
     {"full scan", "point read", "rescored", "delete", "update"}},
    {"chunk row deleted", "DELETE FROM vector_default_chunks",
     "of vector_default_rowids is in chunk 1, which has no rowids blob in vector_default_chunks",
     {"full scan", "point read", "other row", "delete", "update"}, {"k nearest", "rescored"}},
    {"bitmap cut", "UPDATE vector_default_chunks SET validity = zeroblob(3)",
     "the validity blob of chunk 1 in vector_default_chunks has 3 bytes, where the 1024 slots of a chunk take 128",
     {"k nearest", "rescored", "delete", "update", "insert"}},
    {"row ids cut", "UPDATE vector_default_chunks SET rowids = zeroblob(16)",
     "the rowids blob of chunk 1 in vector_default_chunks has 16 bytes, where the 1024 slots of a chunk take 8192",
     {"full scan", "point read", "other row", "k nearest", "rescored", "delete", "update", "insert"}},
    {"vectors cut", "UPDATE vector_default_vector_chunks00 SET vectors = zeroblob(64)",
     "the vectors blob of chunk 1 in vector_default_vector_chunks00 has 64 bytes, where the 1024 slots of a chunk "
     "take 32768",
     {"full scan", "point read", "other row", "rescored", "delete", "update", "insert"}},
    {"sign bits deleted", "DELETE FROM vector_default_vector_chunks01",
     "has no vectors blob in vector_default_vector_chunks01",
     {"k nearest", "delete", "update", "insert"}},
    {"chunk of 512 slots", "UPDATE vector_default_chunks SET size = 512, validity = substr(validity, 1, 64), "
                           "rowids = substr(rowids, 1, 4096); UPDATE vector_default_vector_chunks00 SET vectors = "
                           "substr(vectors, 1, 16384); UPDATE vector_default_vector_chunks01 SET vectors = "
                           "substr(vectors, 1, 512)",
     "where the 1024 slots of a chunk take",
     {"full scan", "point read", "other row", "k nearest", "rescored", "delete", "update", "insert"}},
};

class CraftedTable : public ::testing::TestWithParam<Crafted> {};

TEST_P(CraftedTable, RefusesAsDamageNamingTheRowOrAnswersAsUnchanged) {
  const Crafted& crafted = GetParam();
  for (const auto& [name, statement] : statements()) {
    SCOPED_TRACE(name);
    auto intact = table();
    const Outcome expected = run(intact, statement);
    ASSERT_EQ(expected.code, SQLITE_OK) << expected.text;

    auto conn = table();
    ASSERT_TRUE(conn.execute_batch(crafted.damage));
    const std::string before = table_bytes(conn);
    const Outcome outcome = run(conn, statement);
    if (among(crafted.left_to_open, name)) {
      EXPECT_NE(vector_chunks_fault(conn).value_or(std::nullopt), std::nullopt);
      continue;
    }
    if (!among(crafted.refused, name)) {
      EXPECT_EQ(outcome.code, SQLITE_OK) << outcome.text;
      EXPECT_EQ(outcome.text, expected.text);
      continue;
    }
    EXPECT_EQ(outcome.code, SQLITE_CORRUPT_VTAB) << outcome.text;
    EXPECT_TRUE(outcome.text.starts_with("the vector table vector_default is damaged: ")) << outcome.text;
    EXPECT_NE(outcome.text.find(crafted.finding), std::string::npos) << outcome.text;
    EXPECT_EQ(table_bytes(conn), before) << "a refused statement changed the table";
    // The engine tells it as CorruptionError naming the file, the table and the row.
    auto damage = vector_table_damage({outcome.code, outcome.text}, "/data/memory.db");
    ASSERT_TRUE(damage.has_value());
    EXPECT_EQ(damage->code(), ErrorCode::CorruptionError);
  }
}

INSTANTIATE_TEST_SUITE_P(VectorRows, CraftedTable, ::testing::ValuesIn(kCrafted),
                         [](const auto& test) {
                           std::string name;
                           for (char c : std::string(test.param.name)) name += std::isalnum(c) ? c : '_';
                           return name;
                         });

// The chunk rows' own values, as the open and a reshape check them before using them.
TEST(VectorRowChecks, ChunkRowsOfAnotherSizeOrPartitionAreFound) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"UPDATE vector_default_chunks SET partition00 = NULL",
       "chunk 1 of the vector table has NULL for its partition column source_type (partition00 of "
       "vector_default_chunks), where korvane writes text"},
      {"UPDATE vector_default_chunks SET partition01 = 2",
       "chunk 1 of the vector table has 2 for its partition column live (partition01 of vector_default_chunks), "
       "where korvane writes 0 or 1"},
      {"UPDATE vector_default_chunks SET size = 512, validity = substr(validity, 1, 64), rowids = substr(rowids, 1, "
       "4096); UPDATE vector_default_vector_chunks00 SET vectors = substr(vectors, 1, 16384); UPDATE "
       "vector_default_vector_chunks01 SET vectors = substr(vectors, 1, 512)",
       "chunk 1 of the vector table says it has 512 slots (vector_default_chunks), where every chunk of the table "
       "has 1024"},
      {"DELETE FROM vector_default_chunks",
       "vector_default_vector_chunks00 holds a blob of its column embedding for chunk 1, which "
       "vector_default_chunks does not hold (its row was deleted)"},
  };
  for (const auto& [damage, finding] : cases) {
    SCOPED_TRACE(damage);
    auto conn = table();
    ASSERT_EQ(vector_chunks_fault(conn).value_or("unreadable"), std::nullopt);
    ASSERT_TRUE(conn.execute_batch(damage));
    EXPECT_EQ(vector_chunks_fault(conn).value_or("unreadable"), std::optional<std::string>(finding));
    // A reshape refuses before it copies a row: the table stays as it was.
    const std::string before = table_bytes(conn);
    auto reshaped = reshape_vector_partition_nondestructive(conn, kDim, {}, {}, false);
    ASSERT_FALSE(reshaped.has_value());
    EXPECT_EQ(reshaped.error().code, SQLITE_CORRUPT_VTAB);
    auto damage_error = vector_table_damage(reshaped.error(), "/data/memory.db");
    ASSERT_TRUE(damage_error.has_value());
    EXPECT_NE(damage_error->text().find("\"/data/memory.db\" holds a damaged vector table vector_default: " +
                                           std::string(finding)),
              std::string::npos)
        << damage_error->text();
    EXPECT_EQ(table_bytes(conn), before);
  }
}

}  // namespace
}  // namespace korvane::testing
