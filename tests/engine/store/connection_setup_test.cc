/*
 * Opens a managed and a runtime connection on one file, with the vector extension registered
 * first, and checks that both read the schema as untrusted. On the managed connection it then
 * builds an FTS5 table and a vec0 table, stores one row in each and queries them back. It also
 * reads a JSON value through a cast to text.
 */
#include "engine/store/connection_setup.h"

#include <gtest/gtest.h>

#include "engine/store/sqlite_vec_extension.h"
#include "support/test_support.h"

namespace korvane {
namespace {

using testing::TempDir;

// The engine's connections read a file's schema without trusting it, and FTS5, the vector
// extension's table and functions and the JSON functions the engine uses work on them.
TEST(DistrustedSchema, EveryConnectionHasItAndTheEnginesModulesWork) {
  // Registration comes before either open, and the vec0 table and vec_ functions used below depend
  // on it.
  ASSERT_TRUE(register_sqlite_vec_extension().has_value());
  TempDir dir;
  auto managed = open_managed_connection(dir.file("m.db"));
  ASSERT_TRUE(managed.has_value());
  // The managed connection puts the file in WAL mode before the runtime connection opens the same
  // file.
  ASSERT_TRUE(managed->pragma_update("journal_mode", "WAL").has_value());
  auto runtime = open_runtime_connection(dir.file("m.db"));
  ASSERT_TRUE(runtime.has_value());
  // Both connections must report trusted_schema as 0, meaning off.
  for (sql::Connection* conn : {&*managed, &*runtime}) {
    auto trusted = conn->query_int64("PRAGMA trusted_schema");
    ASSERT_TRUE(trusted.has_value());
    EXPECT_EQ(*trusted, std::optional<int64_t>(0));
  }
  sql::Connection& conn = *managed;
  auto batch = conn.execute_batch(
      "CREATE VIRTUAL TABLE t USING fts5(body, tokenize = 'porter unicode61 remove_diacritics 2');"
      "INSERT INTO t VALUES('the deploy keys rotate');"
      "CREATE VIRTUAL TABLE v USING vec0(embedding float[4], embedding_bin bit[8], kind TEXT, live INTEGER "
      "partition key);"
      "INSERT INTO v(rowid, embedding, embedding_bin, kind, live) VALUES(1, vec_f32('[1,0,0,0]'), "
      "vec_quantize_binary(vec_f32('[1,-1,1,-1,1,-1,1,-1]')), 'note', 1);");
  ASSERT_TRUE(batch.has_value()) << batch.error().message;
  // The FTS table holds one row, rowid 1, and the porter tokenizer lets 'deploy' match it.
  auto hit = conn.query_int64("SELECT rowid FROM t WHERE t MATCH 'deploy' ORDER BY bm25(t)");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(*hit, std::optional<int64_t>(1));
  // k = 1 asks for the single nearest neighbour, and live = 1 picks the partition; the only row,
  // rowid 1, is an exact match.
  auto near = conn.query_int64("SELECT rowid FROM v WHERE embedding MATCH vec_f32('[1,0,0,0]') AND k = 1 AND live = 1");
  ASSERT_TRUE(near.has_value()) << near.error().message;
  EXPECT_EQ(*near, std::optional<int64_t>(1));
  // json_extract returns the real 12.5, and casting a real to text drops the trailing zero, so
  // "12.50" reads back as "12.5"; this shows the value was parsed as a number.
  auto json = conn.query_text("SELECT CAST(json_extract('{\"a\": 12.50}', '$.a') AS TEXT)");
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, std::optional<std::string>("12.5"));
}

}  // namespace
}  // namespace korvane
