#include "engine/store/vector_chunks_check.h"

#include <cctype>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/store/damaged_content.h"
#include "engine/store/open_probes.h"
#include "engine/store/vector_table_damage.h"
#include "embedder-api/embedder_error.h"

namespace korvane {

namespace {

// The bytes one slot takes in a column's chunk blob.
struct ChunkColumn {
  std::string table;      // the chunk table: vector_default_vector_chunksNN or _metadatachunksNN
  std::string blob;       // its blob column
  std::string column;     // the user column it holds, for the message
  uint64_t slot_bits = 0;  // bits per slot (a bitmap metadata column takes one)
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string two_digits(size_t i) { return (i < 10 ? "0" : "") + std::to_string(i); }

// The number in "float[384]" or "bit[384]"; none when there is none.
std::optional<uint64_t> bracketed(std::string_view declaration) {
  const size_t open = declaration.find('[');
  const size_t close = declaration.find(']', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos || close == open + 1) return std::nullopt;
  uint64_t value = 0;
  for (char c : declaration.substr(open + 1, close - open - 1)) {
    if (c < '0' || c > '9' || value > 1'000'000) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// A partition key column: its value is kept in the chunk's row (partitionNN of
// vector_default_chunks), one value per chunk.
struct PartitionColumn {
  std::string name;
  bool text = false;  // TEXT, else INTEGER
};

// The columns of the table as sqlite-vec keeps them.
struct TableColumns {
  std::vector<ChunkColumn> chunks;
  std::vector<PartitionColumn> partitions;
};

// The slots of each chunk: the definition's chunk_size=N, else sqlite-vec's 1,024.
int64_t table_chunk_size(const std::string& definition) {
  const std::string text = lower(definition);
  const size_t at = text.find("chunk_size");
  if (at == std::string::npos) return 1024;
  int64_t value = 0;
  for (size_t i = text.find_first_of("0123456789", at); i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]));
       ++i) {
    if (value > (int64_t{1} << 24)) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The chunk columns of a table defined by `definition` ("CREATE VIRTUAL TABLE vector_default
// USING vec0(embedding float[384],embedding_bin bit[384],source_type TEXT partition key,
// kind TEXT,...)"), in the order sqlite-vec numbers them; none when a column is of a kind
// this check does not know (the check then passes the table over).
std::optional<TableColumns> table_columns(const std::string& definition) {
  const size_t open = definition.find('(');
  const size_t close = definition.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  TableColumns table;
  std::vector<ChunkColumn>& columns = table.chunks;
  size_t vectors = 0, metadata = 0;
  const std::string list = definition.substr(open + 1, close - open - 1);
  for (size_t at = 0; at <= list.size();) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    const std::string declaration = lower(list.substr(at, comma - at));
    at = comma + 1;
    const size_t name_end = declaration.find_first_of(" \t\n", declaration.find_first_not_of(" \t\n"));
    const std::string name = declaration.substr(0, name_end);
    const std::string type = name_end == std::string::npos ? "" : declaration.substr(name_end);
    if (type.find("partition key") != std::string::npos) {
      table.partitions.push_back({name, type.find("text") != std::string::npos});
      continue;  // kept in the chunk row
    }
    if (type.find("auxiliary") != std::string::npos || name.starts_with("+") ||
        type.find("primary key") != std::string::npos) {
      continue;  // kept in a table of its own, or as the row id
    }
    if (type.find("float[") != std::string::npos || type.find("bit[") != std::string::npos ||
        type.find("int8[") != std::string::npos) {
      auto dimension = bracketed(type);
      if (!dimension) return std::nullopt;
      const uint64_t bits = type.find("float[") != std::string::npos ? *dimension * 32
                            : type.find("int8[") != std::string::npos ? *dimension * 8
                                                                       : *dimension;
      columns.push_back({"vector_default_vector_chunks" + two_digits(vectors++), "vectors", name, bits});
      continue;
    }
    uint64_t bits = 0;
    if (type.find("text") != std::string::npos) {
      bits = 16 * 8;  // a view of each value: its length and its first bytes
    } else if (type.find("int") != std::string::npos || type.find("float") != std::string::npos ||
               type.find("double") != std::string::npos) {
      bits = 64;
    } else if (type.find("bool") != std::string::npos) {
      bits = 1;
    } else {
      return std::nullopt;
    }
    columns.push_back({"vector_default_metadatachunks" + two_digits(metadata++), "data", name, bits});
  }
  return table;
}

std::string chunk_fault(int64_t chunk, const std::string& what, const std::string& table, int64_t length,
                        uint64_t expected) {
  std::string text = "chunk " + std::to_string(chunk) + " of the vector table has ";
  if (length < 0) return text + "no " + what + " in " + table;
  return text + "a " + what + " of " + std::to_string(length) + " bytes in " + table + ", where its slots take " +
         std::to_string(expected);
}

// What a partition value of a chunk must be: the type the column declares; the live flag
// (0 or 1) may also be NULL, as builds before it was derived wrote it (the open derives it
// again). Empty when the value is sound.
std::string partition_fault(sql::Statement& stmt, int index, const PartitionColumn& partition) {
  const int type = stmt.column_type(index);
  if (partition.text) return type == sql::kColumnText ? "" : "text";
  if (partition.name == "live") {
    if (type == sql::kColumnNull) return "";
    if (type == sql::kColumnInteger && (stmt.column_int64(index) == 0 || stmt.column_int64(index) == 1)) return "";
    return "0 or 1";
  }
  return type == sql::kColumnInteger ? "" : "an integer";
}

std::string value_phrase(sql::Statement& stmt, int index) {
  switch (stmt.column_type(index)) {
    case sql::kColumnNull:
      return "NULL";
    case sql::kColumnInteger:
      return std::to_string(stmt.column_int64(index));
    case sql::kColumnText:
      return "the text " + quote_escaped_excerpt(stmt.column_text(index), 40);
    case sql::kColumnBlob:
      return "a blob";
    default:
      return "a real number";
  }
}

// The first fault among the chunks' own rows (slots, bitmap, row ids and partition values),
// or, with `column`, among that column's blobs.
sql::SqlResult<std::optional<std::string>> first_fault(sql::Connection& conn, const TableColumns& table,
                                                       int64_t chunk_size, const std::optional<ChunkColumn>& column) {
  std::string sql = "SELECT c.chunk_id, c.size, length(c.validity), length(c.rowids)";
  if (column) {
    // The names are made of the table's own prefix and a column number, never of the file.
    sql += ", length(b." + column->blob + ") FROM vector_default_chunks c LEFT JOIN " + column->table +
           " b ON b._rowid_ = c.chunk_id";
  } else {
    for (size_t i = 0; i < table.partitions.size(); ++i) sql += ", c.partition" + two_digits(i);
    sql += " FROM vector_default_chunks c";
  }
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::nullopt;
    const int64_t chunk = stmt->column_int64(0);
    const int64_t size = stmt->column_type(1) == sql::kColumnInteger ? stmt->column_int64(1) : -1;
    if (size != chunk_size) {
      return "chunk " + std::to_string(chunk) + " of the vector table says it has " +
             (size < 0 ? std::string("no number of") : std::to_string(size)) +
             " slots (vector_default_chunks), where every chunk of the table has " + std::to_string(chunk_size);
    }
    const uint64_t slots = static_cast<uint64_t>(size);
    auto length = [&](int i) { return stmt->column_is_null(i) ? int64_t{-1} : stmt->column_int64(i); };
    if (!column) {
      if (length(2) != static_cast<int64_t>(slots / 8)) {
        return chunk_fault(chunk, "slot bitmap", "vector_default_chunks", length(2), slots / 8);
      }
      if (length(3) != static_cast<int64_t>(slots * 8)) {
        return chunk_fault(chunk, "list of row ids", "vector_default_chunks", length(3), slots * 8);
      }
      for (size_t i = 0; i < table.partitions.size(); ++i) {
        const int index = 4 + static_cast<int>(i);
        const std::string expected = partition_fault(*stmt, index, table.partitions[i]);
        if (expected.empty()) continue;
        return "chunk " + std::to_string(chunk) + " of the vector table has " + value_phrase(*stmt, index) +
               " for its partition column " + table.partitions[i].name + " (partition" + two_digits(i) +
               " of vector_default_chunks), where korvane writes " + expected;
      }
      continue;
    }
    const uint64_t expected = (slots * column->slot_bits + 7) / 8;
    if (length(4) != static_cast<int64_t>(expected)) {
      return chunk_fault(chunk, "blob of its column " + column->column, column->table, length(4), expected);
    }
  }
}

// A blob of the column whose chunk has no row in vector_default_chunks (its row deleted):
// the rows of that chunk have no slots to read or clear. Reads the ids of both tables only.
sql::SqlResult<std::optional<std::string>> orphan_blob(sql::Connection& conn, const ChunkColumn& column) {
  auto chunk = conn.query_int64("SELECT b._rowid_ FROM " + column.table +
                                " b WHERE NOT EXISTS (SELECT 1 FROM vector_default_chunks c WHERE c.chunk_id = "
                                "b._rowid_) LIMIT 1");
  if (!chunk) return std::unexpected(chunk.error());
  if (!*chunk) return std::nullopt;
  return column.table + " holds a blob of its column " + column.column + " for chunk " + std::to_string(**chunk) +
         ", which vector_default_chunks does not hold (its row was deleted)";
}

}  // namespace

sql::SqlResult<std::optional<std::string>> vector_chunks_fault(sql::Connection& conn) {
  auto definition = conn.query_text("SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = 'vector_default'");
  if (!definition) return std::unexpected(definition.error());
  if (!*definition || lower(**definition).find("live integer partition key") == std::string::npos) {
    return std::nullopt;
  }
  if (!table_exists(conn, "vector_default_chunks")) return std::nullopt;
  auto table = table_columns(**definition);
  if (!table) return std::nullopt;
  const int64_t chunk_size = table_chunk_size(**definition);
  std::vector<std::optional<ChunkColumn>> checks{std::nullopt};
  for (const ChunkColumn& column : table->chunks) {
    if (!table_exists(conn, column.table)) {
      return "it lacks the table " + column.table + ", where sqlite-vec keeps the column " + column.column +
             " of the vector table vector_default, which cannot be read without it";
    }
    checks.emplace_back(column);
  }
  for (const auto& column : checks) {
    auto fault = first_fault(conn, *table, chunk_size, column);
    if (!fault || *fault) return fault;
    if (!column) continue;
    auto orphan = orphan_blob(conn, *column);
    if (!orphan || *orphan) return orphan;
  }
  return std::nullopt;
}

OpenResult<void> refuse_damaged_vector_chunks(sql::Connection& conn, const std::string& path) {
  auto fault = vector_chunks_fault(conn);
  if (!fault) return check_unreadable(fault.error());
  if (!*fault) return {};
  return std::unexpected(damaged_content(
      path, "holds a damaged vector table: " + **fault +
                ", so an erasure, a purge, a transition or a search that touches it would fail. " +
                kVectorTableRemedy));
}

}  // namespace korvane
