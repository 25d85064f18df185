/*
 * Keeps the vec0 vector table in the shape the engine expects and moves single rows in and out of
 * it. On open, ensure_vector_partition creates the table or rebuilds an older layout. After that,
 * reconcile and refresh bring the hex-named attribute columns into line with the Filterable
 * entries of the projection registry. Every rebuild follows the same order: stage the rows in a
 * plain table, drop and recreate the vec0 table, then copy the rows back. On the way back the live
 * flag is derived again from the canonical rows. Per-row changes to a partition key are done as a
 * delete followed by an insert of every stored value, because such a key cannot be updated in
 * place.
 */
#include "engine/projection/vector_table.h"

#include <algorithm>
#include <chrono>

#include "engine/projection/attribute_projection.h"
#include "engine/projection/projection_registry.h"
#include "engine/store/vector_chunks_check.h"
#include "engine/store/vector_table_damage.h"
#include "platform/text/utf8.h"

namespace korvane {

namespace {

// Every attribute column is this prefix followed by the lowercase hex of the projection name's
// bytes. That keeps any name usable as a bare identifier in statement text.
constexpr std::string_view kAttrPrefix = "attr_";

// The fixed columns every copy carries over, in the order it uses; `live` is not among
// them: every copy derives it again from the canonical rows.
constexpr std::string_view kFixedColumns = "rowid, embedding, embedding_bin, source_type, kind, created_at, status";

// Whether the canonical row of the write cursor `cursor` (an SQL expression) can be
// returned by a search: a node current and active, an edge current. 0 without a row.
std::string live_expression(std::string_view cursor) {
  std::string c(cursor);
  // Each subquery yields NULL when it finds no row, so COALESCE picks the first result that
  // exists. If a node row exists for the cursor, its 0 or 1 decides and edges are never consulted.
  // If there is no node row, an edge row decides. If neither exists, the result is 0. For example,
  // a node that is superseded gives 0 even when an edge has the same cursor.
  return "COALESCE((SELECT n.superseded_at IS NULL AND n.state = 'active' FROM canonical_nodes n WHERE "
         "n.write_cursor = " + c + "), (SELECT e.superseded_at IS NULL FROM canonical_edges e WHERE "
         "e.write_cursor = " + c + "), 0)";
}

// The same number sizes both the float column and the bit column of the table. The check rejects 0
// and values such as 12, and accepts values such as 384.
sql::SqlResult<void> check_dimension(uint32_t dimension) {
  if (dimension == 0 || dimension % 8 != 0) {
    return sql::sql_failure(sql::SqliteError::kNotSqlite,
                            "vector dimension must be a positive multiple of 8, got " + std::to_string(dimension));
  }
  return {};
}

// Every attribute column name that reaches statement text is checked to be attr_<hex>.
sql::SqlResult<void> check_attr_columns(std::span<const std::string> columns) {
  for (const std::string& column : columns) {
    // The check decodes each name rather than only testing the prefix, so odd-length hex, non-hex
    // characters and names that are not valid UTF-8 are all refused.
    if (!decode_attr_vec0_column(column)) {
      return sql::sql_failure(sql::SqliteError::kNotSqlite, "not a vector attribute column: " + column);
    }
  }
  return {};
}

// Clamps a clock set before the epoch to 0, so the stored creation time is never negative.
int64_t now_epoch_seconds() {
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? 0 : static_cast<int64_t>(seconds);
}

// Returns no value when the table does not exist. Callers use that empty result to tell "create
// it" apart from "inspect its columns".
sql::SqlResult<std::optional<std::string>> stored_definition(sql::Connection& conn) {
  return conn.query_text("SELECT sql FROM sqlite_master WHERE type='table' AND name=?1", kVectorTable);
}

// Accepts uppercase digits as well, so decoding takes more spellings than attr_vec0_column ever
// produces.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether `name` occurs in `text` as a whole identifier.
bool has_identifier(std::string_view text, std::string_view name) {
  // The search restarts one byte after each hit, so overlapping candidates are still checked. For
  // example, in "alive INTEGER, live INTEGER" the first hit of "live" follows 'a' and is skipped,
  // and the second hit is a whole identifier.
  for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const bool starts = at == 0 || !is_identifier_char(text[at - 1]);
    const size_t end = at + name.size();
    if (starts && (end == text.size() || !is_identifier_char(text[end]))) return true;
  }
  return false;
}

// Each item is preceded by the prefix, with no separator logic needed. For example, ", " with {a,
// b} gives ", a, b", ready to append after fixed columns. An empty list gives "".
std::string join_with_prefix(std::string_view prefix, std::span<const std::string> items) {
  std::string text;
  for (const std::string& item : items) text.append(prefix).append(item);
  return text;
}

// The pack2 layout: sign bits stored as a plain byte blob, no status column.
sql::SqlResult<void> migrate_from_pack2(sql::Connection& conn, uint32_t dimension) {
  // The rows are staged before the drop because the new columns can only be added by recreating
  // the table. A failure at any step returns early, so the caller's transaction discards the
  // partial work.
  if (auto ok = conn.execute_batch(
          "CREATE TABLE _korvane_vector_pack2_stage ( rowid INTEGER PRIMARY KEY, embedding BLOB NOT NULL, "
          "embedding_bin BLOB NOT NULL, source_type TEXT, kind TEXT, created_at INTEGER ); "
          "INSERT INTO _korvane_vector_pack2_stage( rowid, embedding, embedding_bin, source_type, kind, created_at ) "
          "SELECT rowid, embedding, embedding_bin, source_type, kind, created_at FROM vector_default; "
          "DROP TABLE vector_default;");
      !ok) {
    return ok;
  }
  // The table is recreated without IF NOT EXISTS and with no attribute columns, so a table of that
  // name left behind would make the migration fail rather than be reused.
  if (auto ok = conn.execute_batch(vector_partition_create_sql(dimension, false, {})); !ok) return ok;
  // The stored sign bits are wrapped with vec_bit rather than quantized again. Status starts as an
  // empty string, and live is computed for each staged rowid.
  return conn.execute_batch(
      "INSERT INTO vector_default( rowid, embedding, embedding_bin, source_type, kind, created_at, status, live ) "
      "SELECT rowid, embedding, vec_bit(embedding_bin), source_type, kind, created_at, '', " +
      live_expression("_korvane_vector_pack2_stage.rowid") +
      " FROM _korvane_vector_pack2_stage; DROP TABLE _korvane_vector_pack2_stage;");
}

// The 0.7.0 layout: only rowid and embedding; the kind lives in _korvane_vector_rows.
// Vectors without a sidecar row are not carried over; sign bits are of the raw vector.
sql::SqlResult<void> migrate_from_v0_7_0(sql::Connection& conn, uint32_t dimension) {
  // The inner JOIN is what drops vectors that have no sidecar row. The kind is staged from the
  // sidecar row because the old vector table had none of its own.
  if (auto ok = conn.execute_batch(
          "CREATE TABLE _korvane_vector_migration_v0_7_0 ( rowid INTEGER PRIMARY KEY, embedding BLOB NOT NULL, "
          "kind TEXT NOT NULL ); INSERT INTO _korvane_vector_migration_v0_7_0(rowid, embedding, kind) "
          "SELECT v.rowid, v.embedding, r.kind FROM vector_default v JOIN _korvane_vector_rows r "
          "ON r.rowid = v.rowid; DROP TABLE vector_default;");
      !ok) {
    return ok;
  }
  if (auto ok = conn.execute_batch(vector_partition_create_sql(dimension, false, {})); !ok) return ok;
  // The migration time is bound, not written into the statement; the statement is used
  // once, so it bypasses the statement cache.
  {
    auto stmt = conn.prepare(
        "INSERT INTO vector_default(rowid, embedding, embedding_bin, source_type, kind, created_at, status, live) "
        "SELECT s.rowid, s.embedding, vec_quantize_binary(s.embedding), CASE s.kind WHEN 'email' THEN 'email' "
        "WHEN 'article' THEN 'article' WHEN 'paper' THEN 'paper' WHEN 'meeting' THEN 'meeting' WHEN 'note' "
        "THEN 'note' WHEN 'todo' THEN 'todo' WHEN 'doc' THEN 'article' ELSE 'article' END, s.kind, ?1, '', " +
        live_expression("s.rowid") + " FROM _korvane_vector_migration_v0_7_0 s");
    if (!stmt) return std::unexpected(stmt.error());
    if (auto ok = stmt->bind_int64(1, now_epoch_seconds()); !ok) return std::unexpected(ok.error());
    if (auto done = stmt->execute(); !done) return std::unexpected(done.error());
  }
  // This is reached only after the statement's scope has closed, so the stage table is no longer
  // read by a live statement when it is dropped.
  return conn.execute_batch("DROP TABLE _korvane_vector_migration_v0_7_0;");
}

// The layout before the live column: the same table rebuilt with it, every row and
// attribute value kept.
sql::SqlResult<void> add_live_column(sql::Connection& conn, uint32_t dimension) {
  // Passing the same column list as both desired and actual keeps every attribute column and its
  // values. Passing false means none of them is derived again, so the rebuild only adds the
  // derived live flag.
  auto actual = actual_vector_attr_columns(conn);
  if (!actual) return std::unexpected(actual.error());
  return reshape_vector_partition_nondestructive(conn, dimension, *actual, *actual, false);
}

// The stored texts of the given attribute columns of one row.
sql::SqlResult<std::vector<std::string>> read_attr_values(sql::Connection& conn, int64_t rowid,
                                                          std::span<const std::string> columns) {
  std::vector<std::string> values;
  // With no attribute columns there is nothing to select, so no statement is prepared. The column
  // names here come from actual_vector_attr_columns, which only returns names that decode.
  if (columns.empty()) return values;
  std::string query = "SELECT ";
  for (size_t i = 0; i < columns.size(); ++i) query.append(i ? ", " : "").append(columns[i]);
  query.append(" FROM vector_default WHERE rowid = ?1");
  auto stmt = conn.prepare(query);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_int64(1, rowid); !bound) return std::unexpected(bound.error());
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(has_row.error());
  // A missing row is an error, not an empty list, so callers that rebuild a row never reinsert it
  // without its attributes.
  if (!*has_row) return sql::sql_failure(sql::SqliteError::kNotSqlite, "no vector row " + std::to_string(rowid));
  for (size_t i = 0; i < columns.size(); ++i) values.push_back(stmt->column_text(static_cast<int>(i)));
  return values;
}

// The row's attribute values in the vector table's attribute columns, as the insert of a
// full row binds them (after its six fixed values).
sql::SqlResult<VectorAttrFragments> stored_attr_fragments(sql::Connection& conn, int64_t rowid) {
  // The placeholders start at ?7 because insert_full_row binds its six fixed values to ?1 through
  // ?6. For example, two attribute columns give ", ?7, ?8".
  auto columns = actual_vector_attr_columns(conn);
  if (!columns) return std::unexpected(columns.error());
  auto values = read_attr_values(conn, rowid, *columns);
  if (!values) return std::unexpected(values.error());
  VectorAttrFragments attrs;
  for (size_t i = 0; i < columns->size(); ++i) {
    attrs.column_names.push_back((*columns)[i]);
    attrs.columns.append(", ").append((*columns)[i]);
    attrs.placeholders.append(", ?").append(std::to_string(7 + i));
  }
  attrs.values = std::move(*values);
  return attrs;
}

// INSERT of one full row with the given attribute columns and values bound from ?7 on.
// The sign bits are taken of row.quantize_input, or with `stored_bits` are that input.
sql::SqlResult<void> insert_full_row(sql::Connection& conn, std::string_view verb, const VectorRowInsert& row,
                                     const VectorAttrFragments& attrs, bool stored_bits = false) {
  // The verb is either INSERT or INSERT OR IGNORE, taken from the caller. Status is always written
  // as an empty string, and live is computed from ?1, the rowid, which is also the write cursor.
  std::string statement(verb);
  statement.append(
      " INTO vector_default( rowid, embedding, embedding_bin, source_type, kind, created_at, status, live");
  statement.append(attrs.columns);
  // With stored_bits set, ?3 already holds the packed sign bits and vec_bit only marks them as a
  // bit vector. Otherwise the bits are computed from ?3 by vec_quantize_binary.
  statement.append(stored_bits ? " ) VALUES(?1, ?2, vec_bit(?3), ?4, ?5, ?6, '', "
                               : " ) VALUES(?1, ?2, vec_quantize_binary(?3), ?4, ?5, ?6, '', ");
  statement.append(live_expression("?1"));
  statement.append(attrs.placeholders);
  statement.append(")");
  // Without attribute values the statement text depends only on the verb and on stored_bits, so it
  // is worth caching. With attributes the text changes with the column set, so it is prepared once
  // and not cached.
  auto stmt = attrs.values.empty() ? conn.prepare_cached(statement) : conn.prepare(statement);
  if (!stmt) return std::unexpected(stmt.error());
  auto bound = stmt->bind_all(row.rowid, row.embedding, row.quantize_input, row.source_type, row.kind,
                              row.created_at);
  if (!bound) return std::unexpected(bound.error());
  for (size_t i = 0; i < attrs.values.size(); ++i) {
    if (auto ok = stmt->bind_text(7 + static_cast<int>(i), attrs.values[i]); !ok) return std::unexpected(ok.error());
  }
  auto done = stmt->execute();
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace

// For dimension 384 and the single column attr_746167, the statement reads: CREATE VIRTUAL TABLE …
// USING vec0(embedding float[384],embedding_bin bit[384],source_type TEXT partition key,…,live
// INTEGER partition key,attr_746167 TEXT). Here source_type and live are the partition keys.
std::string vector_partition_create_sql(uint32_t dimension, bool if_not_exists,
                                        std::span<const std::string> attr_columns) {
  std::string d = std::to_string(dimension);
  std::string sql = "CREATE VIRTUAL TABLE ";
  if (if_not_exists) sql.append("IF NOT EXISTS ");
  sql.append(kVectorTable);
  sql.append(" USING vec0(embedding float[").append(d).append("],embedding_bin bit[").append(d);
  sql.append("],source_type TEXT partition key,kind TEXT,created_at INTEGER,status TEXT,live INTEGER partition key");
  for (const std::string& column : attr_columns) sql.append(",").append(column).append(" TEXT");
  sql.append(")");
  return sql;
}

// The layout is decided from the stored CREATE text. No table means the table is created. A text
// with "status" and the whole identifier live means nothing is done. Otherwise one migration runs
// inside a transaction.
sql::SqlResult<void> ensure_vector_partition(sql::Connection& writer, uint32_t dimension) {
  if (auto ok = check_dimension(dimension); !ok) return ok;
  auto definition = stored_definition(writer);
  if (!definition) return std::unexpected(definition.error());
  // IF NOT EXISTS tolerates a table created between the check and this statement. A fresh table
  // has no attribute columns until reconcile_vector_attr_columns adds them.
  if (!definition->has_value()) return writer.execute_batch(vector_partition_create_sql(dimension, true, {}));
  const std::string& text = **definition;
  const bool has_status = text.find("status") != std::string::npos;
  if (has_status && has_identifier(text, "live")) return {};

  auto tx = sql::Transaction::begin(writer, "BEGIN DEFERRED");
  if (!tx) return std::unexpected(tx.error());
  // The choice is ordered. A table with status but no live only gains the flag. A table without
  // status but with embedding_bin is the pack2 layout. Anything else is treated as the layout
  // holding only rowid and embedding.
  const bool pack2 = text.find("embedding_bin") != std::string::npos;
  auto migrated = has_status ? add_live_column(writer, dimension)
                  : pack2    ? migrate_from_pack2(writer, dimension)
                             : migrate_from_v0_7_0(writer, dimension);
  if (!migrated) return migrated;  // the transaction rolls back
  return tx->commit();
}

// Each byte becomes two lowercase hex digits. For example, "tag" gives attr_746167, from the bytes
// 0x74, 0x61 and 0x67. An empty name gives a bare "attr_", which decode_attr_vec0_column refuses.
std::string attr_vec0_column(std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string column(kAttrPrefix);
  column.reserve(kAttrPrefix.size() + name.size() * 2);
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    column.push_back(kHex[byte >> 4]);
    column.push_back(kHex[byte & 0xF]);
  }
  return column;
}

// Returns the projection name behind a column, or nothing for any text that is not a column this
// file could have produced. Statement text and the column scanner both depend on this as their
// gate.
std::optional<std::string> decode_attr_vec0_column(std::string_view column) {
  if (!column.starts_with(kAttrPrefix)) return std::nullopt;
  std::string_view hex = column.substr(kAttrPrefix.size());
  // An empty or odd-length hex part cannot come from attr_vec0_column, so it is refused before
  // decoding begins.
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::string name;
  name.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = hex_value(hex[i]);
    int low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    name.push_back(static_cast<char>(high << 4 | low));
  }
  if (!text::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// The leading 0x01 byte marks a value as present, so a present empty value ("\x01") stays distinct
// from the empty string that stands for an absent attribute. The reshape subquery builds the same
// form with char(1).
std::string encode_attr_vec0_present(std::string_view value) {
  std::string encoded(1, '\x01');
  encoded.append(value);
  return encoded;
}

// Only projections with the Filterable role get a column.
sql::SqlResult<std::vector<std::string>> desired_vector_attr_columns(sql::Connection& conn) {
  auto registry = load_projection_registry(conn);
  if (!registry) return std::unexpected(registry.error());
  std::vector<std::string> columns;
  for (const auto& [name, stored] : *registry) {
    if (stored.has_role(ProjectionRole::Filterable)) columns.push_back(attr_vec0_column(name));
  }
  // The list is sorted like actual_vector_attr_columns, so reconcile_vector_attr_columns can
  // compare the two lists with ==.
  std::sort(columns.begin(), columns.end());
  return columns;
}

// Reads the attribute columns from the stored CREATE text rather than querying the table. It
// returns an empty list when the table does not exist.
sql::SqlResult<std::vector<std::string>> actual_vector_attr_columns(sql::Connection& conn) {
  auto definition = stored_definition(conn);
  if (!definition) return std::unexpected(definition.error());
  std::vector<std::string> columns;
  if (!definition->has_value()) return columns;
  std::string_view text = **definition;
  size_t i = 0;
  // The scan splits the text into runs of identifier characters and keeps the runs that decode as
  // attribute columns. Keywords, types and the fixed columns all fail to decode and are skipped.
  while (i < text.size()) {
    if (!is_identifier_char(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && is_identifier_char(text[i])) ++i;
    std::string_view run = text.substr(start, i - start);
    if (decode_attr_vec0_column(run) && std::find(columns.begin(), columns.end(), run) == columns.end()) {
      columns.emplace_back(run);
    }
  }
  // Duplicates are already removed, and sorting gives the same order as
  // desired_vector_attr_columns.
  std::sort(columns.begin(), columns.end());
  return columns;
}

// Rebuilds the table with the attribute columns in desired. Each row keeps its fixed values and
// stored sign bits. A column found in both lists keeps its values, unless rederive_all is set. A
// column only in desired, or every column when rederive_all is set, is filled again from
// canonical_attributes. A column only in actual is staged but never restored, so its values
// disappear with the stage table.
sql::SqlResult<void> reshape_vector_partition_nondestructive(sql::Connection& conn, uint32_t dimension,
                                                             std::span<const std::string> desired,
                                                             std::span<const std::string> actual,
                                                             bool rederive_all) {
  if (auto ok = check_dimension(dimension); !ok) return ok;
  if (auto ok = check_attr_columns(desired); !ok) return ok;
  if (auto ok = check_attr_columns(actual); !ok) return ok;
  // A chunk the copy cannot carry over as it stands (a NULL source type would give each of
  // its rows a chunk of its own) fails the reshape before anything is copied.
  auto fault = vector_chunks_fault(conn);
  if (!fault) return std::unexpected(fault.error());
  if (*fault) return std::unexpected(vector_table_damage_error(**fault));

  // 1. Stage every row with its current attribute columns, then drop the table.
  std::string copied = std::string(kFixedColumns) + join_with_prefix(", ", actual);
  // The stage table holds the fixed columns plus the current attribute columns, but not live. The
  // drop at the end of the batch runs only after the copy has succeeded inside the same batch.
  std::string stage =
      "CREATE TABLE _korvane_vector_reshape_stage ( rowid INTEGER PRIMARY KEY, embedding BLOB NOT NULL, "
      "embedding_bin BLOB NOT NULL, source_type TEXT, kind TEXT, created_at INTEGER, status TEXT";
  for (const std::string& column : actual) stage.append(",\n             ").append(column).append(" TEXT");
  stage.append(" ); INSERT INTO _korvane_vector_reshape_stage(").append(copied).append(") SELECT ");
  stage.append(copied).append(" FROM vector_default; DROP TABLE vector_default;");
  // A failure here returns before the table is recreated. Callers such as ensure_vector_partition
  // rely on their transaction to restore the dropped table.
  if (auto ok = conn.execute_batch(stage); !ok) return ok;

  // 2. The table with the desired columns.
  if (auto ok = conn.execute_batch(vector_partition_create_sql(dimension, false, desired)); !ok) return ok;

  // 3. Restore. Kept columns keep their values; the others are re-derived from the
  // attribute rows, with the projection name bound as a parameter.
  std::string insert_columns = std::string(kFixedColumns) + ", live" + join_with_prefix(", ", desired);
  // The stored bits are re-wrapped with vec_bit, not quantized again from the embedding, and live
  // is derived afresh for each staged rowid.
  std::string values = "rowid, embedding, vec_bit(embedding_bin), source_type, kind, created_at, status, " +
                       live_expression("_korvane_vector_reshape_stage.rowid");
  std::vector<std::string> bound_names;
  for (const std::string& column : desired) {
    bool kept = std::find(actual.begin(), actual.end(), column) != actual.end();
    // For example, with desired {attr_61, attr_62}, actual {attr_61} and rederive_all false,
    // attr_61 keeps its stored value and attr_62 is looked up with ?1 bound to "b".
    if (kept && !rederive_all) {
      values.append(", COALESCE(").append(column).append(", '')");
    } else if (auto name = decode_attr_vec0_column(column)) {
      bound_names.push_back(std::move(*name));
      // The value is prefixed with char(1) so it matches encode_attr_vec0_present. Without an
      // attribute row the column falls back to an empty string, meaning absent. The name goes in
      // as a parameter, not as text in the statement.
      values.append(
          ", COALESCE((SELECT char(1) || ca.attr_value FROM canonical_attributes ca WHERE ca.write_cursor = "
          "_korvane_vector_reshape_stage.rowid AND ca.attr_name = ?");
      values.append(std::to_string(bound_names.size())).append(" LIMIT 1), '')");
    } else {
      values.append(", ''");
    }
  }
  std::string restore = "INSERT INTO vector_default(" + insert_columns + ") SELECT " + values +
                        " FROM _korvane_vector_reshape_stage";
  {
    auto stmt = conn.prepare(restore);
    if (!stmt) return std::unexpected(stmt.error());
    for (size_t i = 0; i < bound_names.size(); ++i) {
      if (auto ok = stmt->bind_text(static_cast<int>(i + 1), bound_names[i]); !ok) {
        return std::unexpected(ok.error());
      }
    }
    if (auto done = stmt->execute(); !done) return std::unexpected(done.error());
  }  // finalized before its source table is dropped
  // This is reached only after the restore statement has been finalized, so nothing still reads
  // the stage table when it is dropped.
  return conn.execute_batch("DROP TABLE _korvane_vector_reshape_stage;");
}

// Returns false when the table does not exist or already has the desired columns. Returns true
// only after a reshape has run.
sql::SqlResult<bool> reconcile_vector_attr_columns(sql::Connection& conn, uint32_t dimension) {
  auto exists = conn.query_int64("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", kVectorTable);
  if (!exists) return std::unexpected(exists.error());
  if (!exists->has_value()) return false;
  auto desired = desired_vector_attr_columns(conn);
  if (!desired) return std::unexpected(desired.error());
  auto actual = actual_vector_attr_columns(conn);
  if (!actual) return std::unexpected(actual.error());
  // Both lists are sorted, so the same set of columns compares equal whatever order the stored
  // CREATE text used.
  if (*desired == *actual) return false;
  if (auto ok = reshape_vector_partition_nondestructive(conn, dimension, *desired, *actual, false); !ok) {
    return std::unexpected(ok.error());
  }
  return true;
}

// Unlike reconcile, this rebuilds even when the columns already match, and derives every attribute
// value again from canonical_attributes.
sql::SqlResult<void> refresh_vector_attr_values(sql::Connection& conn, uint32_t dimension) {
  auto desired = desired_vector_attr_columns(conn);
  if (!desired) return std::unexpected(desired.error());
  auto actual = actual_vector_attr_columns(conn);
  if (!actual) return std::unexpected(actual.error());
  // With no attribute columns wanted and none present there is nothing to derive, so the table is
  // not rebuilt.
  if (desired->empty() && actual->empty()) return {};
  return reshape_vector_partition_nondestructive(conn, dimension, *desired, *actual, true);
}

// The values follow the table's actual columns, in sorted order. first_placeholder places them
// after the caller's own parameters: 7 for a full-row insert and 1 for the UPDATE in
// refresh_vector_attr_values_for_row.
sql::SqlResult<VectorAttrFragments> vector_attr_insert_fragments(sql::Connection& conn, std::string_view body,
                                                                 unsigned first_placeholder) {
  auto actual = actual_vector_attr_columns(conn);
  if (!actual) return std::unexpected(actual.error());
  auto registry = load_projection_registry(conn);
  if (!registry) return std::unexpected(registry.error());
  VectorAttrFragments fragments;
  for (size_t i = 0; i < actual->size(); ++i) {
    const std::string& column = (*actual)[i];
    // The value stays an empty string, meaning absent, when the column name does not decode, when
    // the registry no longer lists the name, or when extraction gives no value.
    std::string value;
    if (auto name = decode_attr_vec0_column(column)) {
      if (auto entry = registry->find(*name); entry != registry->end()) {
        if (auto extracted = extract_scalar_attribute(conn, body, *name, entry->second)) {
          value = encode_attr_vec0_present(*extracted);
        }
      }
    }
    fragments.column_names.push_back(column);
    fragments.columns.append(", ").append(column);
    // For example, with first_placeholder 7 and three columns, the placeholders are ", ?7, ?8,
    // ?9".
    fragments.placeholders.append(", ?").append(std::to_string(first_placeholder + i));
    fragments.values.push_back(std::move(value));
  }
  return fragments;
}

// Returns without writing when there is no row or when the stored flag already equals the freshly
// computed one. Otherwise the row is rebuilt with the new flag.
sql::SqlResult<void> refresh_vector_row_liveness(sql::Connection& conn, int64_t write_cursor) {
  // Read first: the row is rewritten only when its flag changes (most cursors have no
  // vector row, and a write to a virtual table costs the transaction more than a read).
  auto stmt = conn.prepare_cached("SELECT live, " + live_expression("?1") +
                                  ", embedding, embedding_bin, source_type, kind, created_at FROM vector_default "
                                  "WHERE rowid = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_int64(1, write_cursor); !bound) return std::unexpected(bound.error());
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(has_row.error());
  // A flag an older build left NULL is rewritten too.
  if (!*has_row || (!stmt->column_is_null(0) && stmt->column_int64(0) == stmt->column_int64(1))) {
    (void)stmt->reset();
    return {};
  }
  // The flag is a partition key, which the vector extension cannot update: the row is
  // deleted and inserted again with every stored value, its sign bits included.
  const std::vector<uint8_t> embedding = stmt->column_blob(2);
  // Every value is copied into owned storage before the reset, so each stays usable after the
  // statement is released.
  const std::vector<uint8_t> bits = stmt->column_blob(3);
  const std::string source_type = stmt->column_text(4);
  const std::string kind = stmt->column_text(5);
  const int64_t created_at = stmt->column_int64(6);
  (void)stmt->reset();
  // The attribute values are read before the delete, because the row they are read from disappears
  // with it.
  auto attrs = stored_attr_fragments(conn, write_cursor);
  if (!attrs) return std::unexpected(attrs.error());
  if (auto deleted = delete_vector_row(conn, write_cursor); !deleted) return std::unexpected(deleted.error());
  VectorRowInsert row{write_cursor, embedding, bits, source_type, kind, created_at};
  // The stored sign bits are written back unchanged instead of being quantized again, so only live
  // changes.
  return insert_full_row(conn, "INSERT", row, *attrs, /*stored_bits=*/true);
}

// Returns how many rows had a flag that differed from the canonical rows and were rewritten.
sql::SqlResult<uint64_t> rederive_vector_live_flags(sql::Connection& conn) {
  std::vector<int64_t> stale;
  {
    // IS NOT treats a NULL flag as different from 0 and 1, so rows written without a flag are
    // caught too.
    auto stmt = conn.prepare("SELECT rowid FROM vector_default WHERE live IS NOT " +
                             live_expression("vector_default.rowid"));
    if (!stmt) return std::unexpected(stmt.error());
    while (true) {
      auto has_row = stmt->step();
      if (!has_row) return std::unexpected(has_row.error());
      if (!*has_row) break;
      stale.push_back(stmt->column_int64(0));
    }
  }
  // The rowids are collected first and the rewrites happen afterwards, because each rewrite
  // deletes and inserts rows of the table the query was reading.
  for (int64_t rowid : stale) {
    if (auto ok = refresh_vector_row_liveness(conn, rowid); !ok) return std::unexpected(ok.error());
  }
  return static_cast<uint64_t>(stale.size());
}

// Updates a row's flag first, then overwrites its attribute columns with values taken from `body`.
// A missing row makes the UPDATE change nothing.
sql::SqlResult<void> refresh_vector_attr_values_for_row(sql::Connection& conn, int64_t write_cursor,
                                                        std::string_view body) {
  // This runs first because the liveness rebuild restores the old attribute values. Doing it after
  // the UPDATE would discard the new ones.
  if (auto ok = refresh_vector_row_liveness(conn, write_cursor); !ok) return ok;
  auto fragments = vector_attr_insert_fragments(conn, body, 1);
  if (!fragments) return std::unexpected(fragments.error());
  if (fragments->column_names.empty()) return {};
  std::string statement = "UPDATE vector_default SET ";
  for (size_t k = 0; k < fragments->column_names.size(); ++k) {
    if (k) statement.append(", ");
    statement.append(fragments->column_names[k]).append(" = ?").append(std::to_string(k + 1));
  }
  // Each value takes ?1 to ?k and the rowid takes ?k+1. For example, two columns give "UPDATE
  // vector_default SET attr_61 = ?1, attr_62 = ?2 WHERE rowid = ?3".
  size_t n = fragments->values.size() + 1;
  statement.append(" WHERE rowid = ?").append(std::to_string(n));
  auto stmt = conn.prepare(statement);
  if (!stmt) return std::unexpected(stmt.error());
  for (size_t k = 0; k < fragments->values.size(); ++k) {
    if (auto ok = stmt->bind_text(static_cast<int>(k + 1), fragments->values[k]); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (auto ok = stmt->bind_int64(static_cast<int>(n), write_cursor); !ok) return std::unexpected(ok.error());
  auto done = stmt->execute();
  if (!done) return std::unexpected(done.error());
  return {};
}

sql::SqlResult<bool> vector_row_exists(sql::Connection& conn, int64_t rowid) {
  auto found = conn.query_int64("SELECT 1 FROM vector_default WHERE rowid = ?1", rowid);
  if (!found) return std::unexpected(found.error());
  return found->has_value();
}

// Returns the number of rows removed, 0 or 1 for a rowid. A negative count from the connection is
// reported as 0.
sql::SqlResult<uint64_t> delete_vector_row(sql::Connection& conn, int64_t rowid) {
  auto changed = conn.execute("DELETE FROM vector_default WHERE rowid = ?1", rowid);
  if (!changed) return std::unexpected(changed.error());
  return *changed < 0 ? uint64_t{0} : static_cast<uint64_t>(*changed);
}

// Returns false without writing when the rowid is already present. Returns true after inserting
// the row with bits quantized from row.quantize_input.
sql::SqlResult<bool> insert_vector_row_if_absent(sql::Connection& conn, const VectorRowInsert& row) {
  // vec0 answers OR IGNORE on an existing rowid with an error, so the rowid is checked first.
  auto exists = vector_row_exists(conn, row.rowid);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return false;

  auto actual = actual_vector_attr_columns(conn);
  if (!actual) return std::unexpected(actual.error());
  VectorAttrFragments attrs;
  if (!actual->empty()) {
    // The body is read only when attribute columns exist. A cursor with no node row, for example
    // an edge, gives an empty body to extract from.
    auto body = conn.query_text("SELECT body FROM canonical_nodes WHERE write_cursor = ?1 LIMIT 1", row.rowid);
    if (!body) return std::unexpected(body.error());
    auto fragments = vector_attr_insert_fragments(conn, body->value_or(""), 7);
    if (!fragments) return std::unexpected(fragments.error());
    attrs = std::move(*fragments);
  }
  // The check above has already ruled out an existing rowid, so OR IGNORE does not decide the
  // outcome here.
  if (auto ok = insert_full_row(conn, "INSERT OR IGNORE", row, attrs); !ok) return std::unexpected(ok.error());
  return true;
}

// Replaces a row's embedding and sign bits and keeps its source type, kind, creation time and
// attribute values. Status is reset to an empty string, and live is derived again. A missing row
// is an error.
sql::SqlResult<void> requantize_vector_row(sql::Connection& conn, int64_t rowid, std::span<const uint8_t> embedding,
                                           std::span<const uint8_t> quantize_input) {
  auto stmt = conn.prepare_cached("SELECT source_type, kind, created_at FROM vector_default WHERE rowid = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ok = stmt->bind_int64(1, rowid); !ok) return std::unexpected(ok.error());
  auto has_row = stmt->step();
  if (!has_row) return std::unexpected(has_row.error());
  if (!*has_row) return sql::sql_failure(sql::SqliteError::kNotSqlite, "no vector row " + std::to_string(rowid));
  std::string source_type = stmt->column_text(0);
  std::string kind = stmt->column_text(1);
  int64_t created_at = stmt->column_int64(2);
  // Assigning an empty statement releases the cached read before this rowid is deleted and
  // inserted again.
  stmt = sql::Statement();

  auto attrs = stored_attr_fragments(conn, rowid);
  if (!attrs) return std::unexpected(attrs.error());

  if (auto deleted = delete_vector_row(conn, rowid); !deleted) return std::unexpected(deleted.error());
  VectorRowInsert row{rowid, embedding, quantize_input, source_type, kind, created_at};
  // stored_bits is left false, so the bits are quantized from the new quantize_input rather than
  // copied.
  return insert_full_row(conn, "INSERT", row, *attrs);
}

}  // namespace korvane
