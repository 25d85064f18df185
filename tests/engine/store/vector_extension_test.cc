// The engine's own build of the vector extension (built from the pinned release's source
// with its k-nearest selection and reads reworked) against the released binary of the
// same version: the same candidates in the same order, ties included, and the same file.
//
// The table has the engine's layout (two partition keys, metadata columns, an attribute
// column) and seeded rows drawn from a small pool of vectors, so that many rows lie at
// equal Hamming and equal L2 distances from a query; rows are deleted, re-inserted and
// their metadata updated, and no partition fills its last chunk. Each build writes the
// same history into a file of its own; a few vectors hold a NaN or an infinity; the two files must be byte for byte the same, and
// each build must then read either file as the other does, and write on in it.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/projection/vector_bytes.h"
#include "engine/projection/vector_table.h"
#include "engine/search/search_filter.h"
#include "engine/search/vector_arm.h"
#include "engine/store/sqlite_vec_extension.h"
#include "platform/sqlite/connection.h"
#include "support/test_support.h"

namespace korvane::testing {
namespace {

constexpr uint32_t kDim = 384;
const std::string kAttr = attr_vec0_column("topic");

enum class Build { Released, Ours };

const char* library(Build build) {
  static const std::string ours = sqlite_vec_library_path();
  // The released binary's own leaks are suppressed by name under the leak checker, which
  // can name them only while the library stays mapped after its last connection closes.
  static void* const released_kept = dlopen(KORVANE_RELEASED_VEC0_SO, RTLD_NOW | RTLD_NODELETE);
  (void)released_kept;
  return build == Build::Released ? KORVANE_RELEASED_VEC0_SO : ours.c_str();
}

// A connection with the given build of the extension loaded into it alone.
sql::Connection open_with(Build build, const std::string& path) {
  auto conn = sql::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(conn.has_value());
  EXPECT_EQ(sqlite3_db_config(conn->raw(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_load_extension(conn->raw(), library(build), "sqlite3_vec_init", &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
  return std::move(*conn);
}

// Rows are drawn from a pool of vectors of a few values, so distances repeat.
struct Pool {
  explicit Pool(uint64_t seed) : rng(seed) {
    const float values[] = {-0.5f, -0.25f, 0.25f, 0.5f};
    for (int v = 0; v < 120; ++v) {
      std::vector<float> vector(kDim);
      for (float& x : vector) x = values[rng() % 4];
      vectors.push_back(encode_vector_bytes(vector));
    }
  }
  const std::vector<uint8_t>& any() { return vectors[rng() % vectors.size()]; }
  std::mt19937_64 rng;
  std::vector<std::vector<uint8_t>> vectors;
};

const char* const kSourceTypes[] = {"note", "paper", "edge_fact"};
const char* const kKinds[] = {"note", "memo", "fact"};
const char* const kTopics[] = {"", "\x01" "alpha", "\x01" "beta"};

// Now and then one of the first rows holds a NaN or an infinity: its L2 distances are
// NaN or infinite (in the first chunk of each partition).
void insert_row(sql::Connection& conn, Pool& pool, int64_t rowid) {
  auto& rng = pool.rng;
  std::vector<uint8_t> vector = pool.any();
  if (rowid < 400 && rng() % 41 == 0) {
    const float odd = rng() % 2 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity();
    std::memcpy(vector.data() + 4 * (rng() % kDim), &odd, sizeof odd);
  }
  ASSERT_TRUE(conn.execute("INSERT INTO vector_default(rowid, embedding, embedding_bin, source_type, kind, "
                           "created_at, status, live, " + kAttr +
                               ") VALUES(?1, ?2, vec_quantize_binary(?2), ?3, ?4, ?5, '', ?6, ?7)",
                           rowid, vector, kSourceTypes[rng() % 3], kKinds[rng() % 3],
                           static_cast<int64_t>(rng() % 100), static_cast<int64_t>(rng() % 4 != 0),
                           kTopics[rng() % 3]))
      << rowid;
}

// One seeded history: inserts across the partitions, deletes, metadata updates and
// re-inserts of deleted rowids, from `first_rowid` on.
void write_history(sql::Connection& conn, uint64_t seed, int64_t first_rowid, int rows) {
  Pool pool(seed);
  auto& rng = pool.rng;
  ASSERT_TRUE(conn.execute_batch("BEGIN"));
  for (int64_t rowid = first_rowid; rowid < first_rowid + rows; ++rowid) insert_row(conn, pool, rowid);
  std::vector<int64_t> deleted;
  for (int i = 0; i < rows / 6; ++i) {
    const int64_t rowid = first_rowid + static_cast<int64_t>(rng() % static_cast<uint64_t>(rows));
    if (*conn.execute("DELETE FROM vector_default WHERE rowid = ?1", rowid) == 1) deleted.push_back(rowid);
  }
  for (int i = 0; i < rows / 10; ++i) {
    const int64_t rowid = first_rowid + static_cast<int64_t>(rng() % static_cast<uint64_t>(rows));
    ASSERT_TRUE(conn.execute("UPDATE vector_default SET kind = ?2, " + kAttr + " = ?3 WHERE rowid = ?1", rowid,
                             kKinds[rng() % 3], kTopics[rng() % 3]));
  }
  for (size_t i = 0; i < deleted.size(); i += 3) insert_row(conn, pool, deleted[i]);
  ASSERT_TRUE(conn.execute_batch("COMMIT"));
}

using Value = std::variant<std::string, int64_t>;

struct Query {
  std::string sql;
  std::vector<Value> values;  // from ?3 on
};

// The engine's two-phase statement with the filter's values, and the bare k-nearest
// steps over the sign bits and over the floats with the same filter, at k.
std::vector<Query> queries_for(const SearchFilter& filter, uint64_t k) {
  std::vector<Value> values;
  std::string clauses;
  auto add = [&](const std::string& column, const char* op, Value value) {
    values.push_back(std::move(value));
    clauses += " AND " + column + op + "?" + std::to_string(values.size() + 2);
  };
  if (filter.source_type) add("source_type", "=", *filter.source_type);
  if (filter.kind) add("kind", "=", *filter.kind);
  if (filter.created_after) add("created_at", ">=", *filter.created_after);
  for (const auto& [name, value] : filter.attributes) add(attr_vec0_column(name), "=", encode_attr_vec0_present(value));
  const std::string limit = " ORDER BY distance LIMIT " + std::to_string(k);
  return {
      {build_vector_phase1_sql(&filter, std::max<uint64_t>(k, kVectorCandidates), k), values},
      {"SELECT rowid, distance, ?2 IS NULL FROM vector_default WHERE embedding_bin MATCH vec_quantize_binary(vec_f32(?1)) "
       "AND live = 1" + clauses + limit, values},
      {"SELECT rowid, distance, ?1 IS NULL FROM vector_default WHERE embedding MATCH vec_f32(?2)" + clauses + limit, values},
  };
}

using Rows = std::vector<std::pair<int64_t, uint64_t>>;

// Where two answers part, for a failure message that fits on a screen.
std::string first_difference(const Rows& ours, const Rows& released) {
  size_t at = 0;
  while (at < ours.size() && at < released.size() && ours[at] == released[at]) ++at;
  auto row = [&](const Rows& rows) {
    return at < rows.size() ? "(" + std::to_string(rows[at].first) + ", " + std::to_string(rows[at].second) + ")"
                            : std::string("the end");
  };
  return "rows differ from row " + std::to_string(at) + " of " + std::to_string(released.size()) + ": ours " +
         row(ours) + ", the release's " + row(released);
}

// Every row of the query: rowid and the bits of the distance.
Rows run(sql::Connection& conn, const Query& query, const std::string& sign_query,
                                              const std::string& raw_query) {
  Rows rows;
  auto stmt = conn.prepare(query.sql);
  EXPECT_TRUE(stmt.has_value()) << query.sql << ": " << (stmt ? "" : stmt.error().message);
  if (!stmt) return rows;
  EXPECT_TRUE(stmt->bind_text(1, sign_query).has_value());
  EXPECT_TRUE(stmt->bind_text(2, raw_query).has_value());
  for (size_t i = 0; i < query.values.size(); ++i) {
    const int index = static_cast<int>(i) + 3;
    const auto bound = std::holds_alternative<std::string>(query.values[i])
                           ? stmt->bind_text(index, std::get<std::string>(query.values[i]))
                           : stmt->bind_int64(index, std::get<int64_t>(query.values[i]));
    EXPECT_TRUE(bound.has_value());
  }
  while (true) {
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value()) << query.sql << ": " << (row ? "" : row.error().message);
    if (!row || !*row) break;
    const double distance = stmt->column_double(1);
    uint64_t bits = 0;
    std::memcpy(&bits, &distance, sizeof bits);
    rows.emplace_back(stmt->column_int64(0), bits);
  }
  return rows;
}

std::string json(const std::vector<uint8_t>& bytes) {
  std::string out = "[";
  for (float x : decode_vector_bytes(bytes)) out += (out.size() > 1 ? "," : "") + std::to_string(x);
  return out + "]";
}

// Every query of the table against both builds: the same rows in the same order.
void expect_same_answers(sql::Connection& released, sql::Connection& ours, uint64_t seed) {
  Pool pool(seed);
  std::vector<SearchFilter> filters(5);
  filters[1].kind = "memo";
  filters[2].source_type = "paper";
  filters[2].created_after = 50;
  filters[3].attributes = {{"topic", "alpha"}};
  filters[4].source_type = "note";
  filters[4].kind = "fact";
  filters[4].attributes = {{"topic", "beta"}};
  size_t rows = 0;
  for (int q = 0; q < 4; ++q) {
    // Half the queries are vectors of the pool, so some rows lie at distance 0.
    std::vector<uint8_t> vector = pool.any();
    if (q % 2 == 1) vector[pool.rng() % vector.size()] ^= 0x80;
    const std::string sign_query = json(vector), raw_query = json(pool.any());
    for (const SearchFilter& filter : filters) {
      for (uint64_t k : {1, 10, 192, 1000, 4096}) {
        for (const Query& query : queries_for(filter, k)) {
          const Rows expected = run(released, query, sign_query, raw_query);
          const Rows answer = run(ours, query, sign_query, raw_query);
          EXPECT_TRUE(answer == expected) << query.sql << " (query " << q << "): " << first_difference(answer, expected);
          rows += expected.size();
        }
      }
    }
  }
  EXPECT_GT(rows, 100'000u);  // the queries found rows
}

TEST(VectorExtension, PicksTheReleasesCandidatesAndWritesItsFile) {
  TempDir dir;
  const std::string released_file = dir.file("released.db"), ours_file = dir.file("ours.db");
  for (auto [build, path] : {std::pair{Build::Released, released_file}, std::pair{Build::Ours, ours_file}}) {
    sql::Connection conn = open_with(build, path);
    ASSERT_TRUE(conn.execute_batch(vector_partition_create_sql(kDim, false, std::vector<std::string>{kAttr})));
    write_history(conn, 7, 1, 4000);
  }
  EXPECT_TRUE(read_file(ours_file) == read_file(released_file)) << "the two builds wrote different files";

  // Each build reads the file the other wrote.
  {
    sql::Connection released = open_with(Build::Released, ours_file);
    sql::Connection ours = open_with(Build::Ours, released_file);
    expect_same_answers(released, ours, 11);
  }
  // And writes on in it: the files stay the same.
  {
    sql::Connection released = open_with(Build::Released, ours_file);
    write_history(released, 13, 4001, 1500);
    sql::Connection ours = open_with(Build::Ours, released_file);
    write_history(ours, 13, 4001, 1500);
  }
  EXPECT_TRUE(read_file(ours_file) == read_file(released_file)) << "the two builds wrote different files";
  sql::Connection released = open_with(Build::Released, released_file);
  sql::Connection ours = open_with(Build::Ours, released_file);
  expect_same_answers(released, ours, 17);
}

// The pages SQLite has fetched for the connection so far (from its cache or the file).
int64_t pages_fetched(sql::Connection& conn) {
  int hits = 0, misses = 0, highwater = 0;
  sqlite3_db_status(conn.raw(), SQLITE_DBSTATUS_CACHE_HIT, &hits, &highwater, 0);
  sqlite3_db_status(conn.raw(), SQLITE_DBSTATUS_CACHE_MISS, &misses, &highwater, 0);
  return int64_t{hits} + misses;
}

// A search's statement rescores its candidates reading each chunk's float vectors (a
// chain of overflow pages) at most once, however many candidates a chunk holds: the
// release read the chain from its start again for every candidate. The next statement
// of the connection, while the file is unchanged, reads only the candidates' own pages.
TEST(VectorExtension, RescoringReadsEachChunkOnce) {
  TempDir dir;
  sql::Connection conn = open_with(Build::Ours, dir.file("t.db"));
  ASSERT_TRUE(conn.execute_batch(vector_partition_create_sql(kDim, false, {})));
  Pool pool(5);
  constexpr int64_t kRows = 4 * 1024;
  ASSERT_TRUE(conn.execute_batch("BEGIN"));
  for (int64_t rowid = 1; rowid <= kRows; ++rowid) {
    ASSERT_TRUE(conn.execute("INSERT INTO vector_default(rowid, embedding, embedding_bin, source_type, kind, "
                             "created_at, status, live) VALUES(?1, ?2, vec_quantize_binary(?2), 'note', 'note', 0, "
                             "'', 1)",
                             rowid, pool.any()));
  }
  ASSERT_TRUE(conn.execute_batch("COMMIT"));
  const int64_t page_size = *conn.query_int64("PRAGMA page_size").value();
  const int64_t chain_pages = 1024 * kDim * 4 / (page_size - 4) + 1;  // one chunk's float vectors

  const Query query{build_vector_phase1_sql(nullptr, kVectorCandidates), {}};
  const int64_t before = pages_fetched(conn);
  EXPECT_EQ(run(conn, query, json(pool.any()), json(pool.any())).size(), kVectorCandidates);
  const int64_t fetched = pages_fetched(conn) - before;
  // Every chain once, and a few hundred pages more for the sign bits and the row lookups
  // (the release: about 192 chains' halves, some 36,000 pages).
  EXPECT_LT(fetched, 4 * chain_pages + 1000) << "pages fetched; one chunk's chain is " << chain_pages;

  // Again, with the chains known to the connection: the pages that hold the candidates,
  // not the chains that lead to them.
  const int64_t again_before = pages_fetched(conn);
  EXPECT_EQ(run(conn, query, json(pool.any()), json(pool.any())).size(), kVectorCandidates);
  const int64_t again = pages_fetched(conn) - again_before;
  // At most the first statement's pages less the 4 chains, and the one or two pages of
  // each candidate (the first: 2,074 pages; the second: 617).
  EXPECT_LE(again, fetched - 4 * chain_pages + 2 * static_cast<int64_t>(kVectorCandidates))
      << "pages fetched by the second statement; the first fetched " << fetched;
}


// ---- point reads beside writes -----------------------------------------------------------
// Our build keeps a blob handle per chunk open while a statement looks rows up by rowid
// (at most 256, the one unused the longest making room). Between the steps of such a
// statement the same connection updates vectors, deletes rows, empties whole chunks (the
// extension then deletes them, and their ids may come back) and re-inserts rows; a second
// statement is given up mid-way, and chunks are rewritten whole (which ends the handles
// open on them). Every step must return the vector the row holds at that
// moment, as the release does, and nothing may be left open once the statements are done.

constexpr int kSmallDim = 4;

struct RawDb {
  explicit RawDb(Build build, const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
    EXPECT_EQ(sqlite3_load_extension(db, library(build), "sqlite3_vec_init", nullptr), SQLITE_OK);
    sqlite3_exec(db, "PRAGMA synchronous = OFF", nullptr, nullptr, nullptr);  // thousands of commits
  }
  ~RawDb() { sqlite3_close_v2(db); }
  sqlite3_stmt* prepare(const char* sql) const {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db);
    return stmt;
  }
  // Runs a statement of no result with the given rowid and, when given, vector.
  void change(const char* sql, int64_t rowid, const std::vector<float>* vector = nullptr) const {
    sqlite3_stmt* stmt = prepare(sql);
    sqlite3_bind_int64(stmt, 1, rowid);
    if (vector) sqlite3_bind_blob(stmt, 2, vector->data(), kSmallDim * 4, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
  }
  sqlite3* db = nullptr;
};

std::string row_text(sqlite3_stmt* stmt) {
  std::string text = std::to_string(sqlite3_column_int64(stmt, 0)) + ":";
  const auto* bytes = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 1));
  for (int i = 0; i < sqlite3_column_bytes(stmt, 1); ++i) text += std::to_string(bytes[i]) + ",";
  return text;
}

std::string model_text(int64_t rowid, const std::vector<float>& vector) {
  std::string text = std::to_string(rowid) + ":";
  const auto* bytes = reinterpret_cast<const unsigned char*>(vector.data());
  for (int i = 0; i < kSmallDim * 4; ++i) text += std::to_string(bytes[i]) + ",";
  return text;
}

// Rewrites the whole chunk row that holds the row's vector (as a plain UPDATE of the
// extension's own table, which ends every blob handle open on that chunk).
void rewrite_chunk_vector(const RawDb& db, int64_t rowid, const std::vector<float>& vector) {
  sqlite3_stmt* where = db.prepare("SELECT chunk_id, chunk_offset FROM t_rowids WHERE rowid = ?1");
  sqlite3_bind_int64(where, 1, rowid);
  ASSERT_EQ(sqlite3_step(where), SQLITE_ROW);
  const int64_t chunk = sqlite3_column_int64(where, 0), offset = sqlite3_column_int64(where, 1);
  sqlite3_finalize(where);
  sqlite3_stmt* read = db.prepare("SELECT vectors FROM t_vector_chunks00 WHERE rowid = ?1");
  sqlite3_bind_int64(read, 1, chunk);
  ASSERT_EQ(sqlite3_step(read), SQLITE_ROW);
  const auto* bytes = static_cast<const uint8_t*>(sqlite3_column_blob(read, 0));
  std::vector<uint8_t> blob(bytes, bytes + sqlite3_column_bytes(read, 0));
  sqlite3_finalize(read);
  std::memcpy(blob.data() + offset * kSmallDim * 4, vector.data(), kSmallDim * 4);
  sqlite3_stmt* write = db.prepare("UPDATE t_vector_chunks00 SET vectors = ?2 WHERE rowid = ?1");
  sqlite3_bind_int64(write, 1, chunk);
  sqlite3_bind_blob(write, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(write), SQLITE_DONE) << sqlite3_errmsg(db.db);
  sqlite3_finalize(write);
}

// One seeded history against one build; every row returned, in order.
std::vector<std::string> lookups_beside_writes(Build build, const std::string& path, uint64_t seed) {
  RawDb db(build, path);
  EXPECT_EQ(sqlite3_exec(db.db, "CREATE VIRTUAL TABLE t USING vec0(embedding float[4], chunk_size=8)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  std::mt19937_64 rng(seed);
  std::map<int64_t, std::vector<float>> model;
  auto any_vector = [&] {
    std::vector<float> v(kSmallDim);
    for (float& x : v) x = static_cast<float>(rng() % 1000) / 7.0f;
    return v;
  };
  auto insert = [&](int64_t rowid) {
    model[rowid] = any_vector();
    db.change("INSERT INTO t(rowid, embedding) VALUES(?1, ?2)", rowid, &model[rowid]);
  };
  auto erase = [&](int64_t rowid) {
    if (model.erase(rowid)) db.change("DELETE FROM t WHERE rowid = ?1", rowid);
  };
  constexpr int64_t kRows = 2600;  // 325 chunks: more than the handles kept open
  sqlite3_exec(db.db, "BEGIN", nullptr, nullptr, nullptr);
  for (int64_t rowid = 1; rowid <= kRows; ++rowid) insert(rowid);
  sqlite3_exec(db.db, "COMMIT", nullptr, nullptr, nullptr);

  // A sweep over every chunk, then lookups at random, some of rowids that never exist.
  std::vector<int64_t> lookups;
  for (int64_t rowid = 1; rowid <= kRows; rowid += 8) lookups.push_back(rowid);
  for (int i = 0; i < 3000; ++i) lookups.push_back(1 + static_cast<int64_t>(rng() % (kRows + 100)));
  std::string list = "[";
  for (int64_t rowid : lookups) list += (list.size() > 1 ? "," : "") + std::to_string(rowid);
  list += "]";
  const char* lookup_sql = "SELECT c.value, v.embedding FROM json_each(?1) c CROSS JOIN t v ON v.rowid = c.value";

  std::vector<std::string> transcript;
  sqlite3_stmt* stmt = db.prepare(lookup_sql);
  sqlite3_bind_text(stmt, 1, list.c_str(), -1, SQLITE_TRANSIENT);
  size_t at = 0;  // the next lookup the statement reaches
  int64_t next_rowid = kRows + 1000;
  for (int rc; (rc = sqlite3_step(stmt)) != SQLITE_DONE;) {
    EXPECT_EQ(rc, SQLITE_ROW) << sqlite3_errmsg(db.db);
    if (rc != SQLITE_ROW) break;
    while (at < lookups.size() && !model.contains(lookups[at])) ++at;
    EXPECT_LT(at, lookups.size());
    if (at == lookups.size()) break;
    transcript.push_back(row_text(stmt));
    EXPECT_EQ(transcript.back(), model_text(lookups[at], model[lookups[at]])) << "lookup " << at;
    const int64_t here = lookups[at++];
    const int64_t ahead = at < lookups.size() ? lookups[at] : here;
    switch (rng() % 12) {
      case 0:  // a new vector for the row next looked up, or for a row of this chunk
      case 1:
        if (model.contains(ahead)) {
          model[ahead] = any_vector();
          db.change("UPDATE t SET embedding = ?2 WHERE rowid = ?1", ahead, &model[ahead]);
        }
        if (model.contains(here + 1)) {
          model[here + 1] = any_vector();
          db.change("UPDATE t SET embedding = ?2 WHERE rowid = ?1", here + 1, &model[here + 1]);
        }
        break;
      case 2:  // the row next looked up deleted, and re-inserted at once or later
        erase(ahead);
        if (rng() % 2) insert(ahead);
        break;
      case 3: {  // this row's chunk emptied (and so deleted), its rows inserted anew
        sqlite3_stmt* members = db.prepare("SELECT rowid FROM t_rowids WHERE chunk_id = "
                                           "(SELECT chunk_id FROM t_rowids WHERE rowid = ?1)");
        sqlite3_bind_int64(members, 1, here);
        std::vector<int64_t> rows;
        while (sqlite3_step(members) == SQLITE_ROW) rows.push_back(sqlite3_column_int64(members, 0));
        sqlite3_finalize(members);
        for (int64_t rowid : rows) erase(rowid);
        for (int64_t rowid : rows) insert(rng() % 2 ? rowid : next_rowid++);
        break;
      }
      case 4: {  // another lookup statement, given up after a few rows
        sqlite3_stmt* other = db.prepare(lookup_sql);
        sqlite3_bind_text(other, 1, list.c_str(), -1, SQLITE_TRANSIENT);
        for (int n = 0; n < 40 && sqlite3_step(other) == SQLITE_ROW; ++n) {
        }
        sqlite3_finalize(other);
        break;
      }
      case 5:  // the chunk of the row next looked up rewritten whole, that row's vector new
        if (model.contains(ahead)) {
          model[ahead] = any_vector();
          rewrite_chunk_vector(db, ahead, model[ahead]);
        }
        break;
      default:
        break;
    }
  }
  while (at < lookups.size() && !model.contains(lookups[at])) ++at;
  EXPECT_EQ(at, lookups.size()) << "the statement ended early";
  sqlite3_finalize(stmt);
  // No blob handle outlives the statements: a connection with one open cannot close.
  EXPECT_EQ(sqlite3_close(db.db), SQLITE_OK) << sqlite3_errmsg(db.db);
  db.db = nullptr;
  return transcript;
}

TEST(VectorExtension, PointReadsFollowWritesBetweenSteps) {
  TempDir dir;
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto released = lookups_beside_writes(Build::Released, dir.file("r" + std::to_string(seed) + ".db"), seed);
    const auto ours = lookups_beside_writes(Build::Ours, dir.file("o" + std::to_string(seed) + ".db"), seed);
    EXPECT_GT(ours.size(), 2000u);
    EXPECT_TRUE(ours == released) << "our build and the release returned different rows";
  }
}

}  // namespace
}  // namespace korvane::testing
