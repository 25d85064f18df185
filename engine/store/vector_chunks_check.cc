#include "engine/store/vector_chunks_check.h"

#include <cctype>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/store/damaged_content.h"
#include "engine/store/open_probes.h"

namespace korvane {

namespace {

// The bytes one slot takes in a column's chunk blob.
struct ChunkColumn {
  std::string table;      // the chunk table: vector_default_vector_chunksNN or _metadatachunksNN
  std::string blob;       // its blob column
  std::string column;     // the user column it holds, for the message
  uint64_t slot_bits = 0;  // bits per slot (a bitmap metadata column takes one)
};

constexpr const char* kRemedy =
    "Another program changed it: put back the file from before that change (or a copy of it) and open it again";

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

// The chunk columns of a table defined by `definition` ("CREATE VIRTUAL TABLE vector_default
// USING vec0(embedding float[384],embedding_bin bit[384],source_type TEXT partition key,
// kind TEXT,...)"), in the order sqlite-vec numbers them; none when a column is of a kind
// this check does not know (the check then passes the table over).
std::optional<std::vector<ChunkColumn>> chunk_columns(const std::string& definition) {
  const size_t open = definition.find('(');
  const size_t close = definition.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::vector<ChunkColumn> columns;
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
    if (type.find("partition key") != std::string::npos || type.find("auxiliary") != std::string::npos ||
        name.starts_with("+") || type.find("primary key") != std::string::npos) {
      continue;  // kept in the chunk row, in a table of its own, or as the row id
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
  return columns;
}

std::string chunk_fault(int64_t chunk, const std::string& what, const std::string& table, int64_t length,
                        uint64_t expected) {
  std::string text = "chunk " + std::to_string(chunk) + " of the vector table has ";
  if (length < 0) return text + "no " + what + " in " + table;
  return text + "a " + what + " of " + std::to_string(length) + " bytes in " + table + ", where its slots take " +
         std::to_string(expected);
}

// The first fault among the chunks' own rows (slot bitmap and row ids) and one column's blobs.
sql::SqlResult<std::optional<std::string>> first_fault(sql::Connection& conn,
                                                       const std::optional<ChunkColumn>& column) {
  std::string sql = "SELECT c.chunk_id, c.size, length(c.validity), length(c.rowids)";
  if (column) {
    // The names are made of the table's own prefix and a column number, never of the file.
    sql += ", length(b." + column->blob + ") FROM vector_default_chunks c LEFT JOIN " + column->table +
           " b ON b._rowid_ = c.chunk_id";
  } else {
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
    if (size <= 0 || size % 8 != 0 || size > (int64_t{1} << 24)) {
      return "chunk " + std::to_string(chunk) + " of the vector table says it has " +
             (size < 0 ? std::string("no number of") : std::to_string(size)) +
             " slots (vector_default_chunks), where sqlite-vec makes a positive multiple of 8";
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
      continue;
    }
    const uint64_t expected = (slots * column->slot_bits + 7) / 8;
    if (length(4) != static_cast<int64_t>(expected)) {
      return chunk_fault(chunk, "blob of its column " + column->column, column->table, length(4), expected);
    }
  }
}

}  // namespace

OpenResult<void> refuse_damaged_vector_chunks(sql::Connection& conn, const std::string& path) {
  auto definition = conn.query_text("SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = 'vector_default'");
  if (!definition) return check_unreadable(definition.error());
  if (!*definition || lower(**definition).find("live integer partition key") == std::string::npos) return {};
  if (!table_exists(conn, "vector_default_chunks")) return {};
  auto columns = chunk_columns(**definition);
  if (!columns) return {};
  std::vector<std::optional<ChunkColumn>> checks{std::nullopt};
  for (const ChunkColumn& column : *columns) {
    if (!table_exists(conn, column.table)) {
      return std::unexpected(damaged_content(
          path, "lacks the table " + column.table + ", where sqlite-vec keeps the column " + column.column +
                    " of the vector table vector_default, which cannot be read without it. " + kRemedy));
    }
    checks.emplace_back(column);
  }
  for (const auto& column : checks) {
    auto fault = first_fault(conn, column);
    if (!fault) return check_unreadable(fault.error());
    if (!*fault) continue;
    return std::unexpected(damaged_content(
        path, "holds a damaged vector table: " + **fault + ", so an erasure, a purge or a transition that "
                  "touches it would fail. " + kRemedy));
  }
  return {};
}

}  // namespace korvane
