#include "engine/store/foreign_definitions.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "embedder-api/embedder_error.h"
#include "engine/store/damaged_content.h"
#include "engine/store/made_outside_steps.h"
#include "platform/sqlite/sql_tokens.h"
#include "schema/migration_runner.h"
#include "schema/schema_shape.h"

namespace korvane {

namespace {

using sql::SqlToken;
using Tokens = std::vector<SqlToken>;

constexpr std::string_view kEnginePrefix = "_korvane_";
// The words around a difference that a finding quotes, and the longest definition it quotes.
constexpr size_t kWordsAround = 3;
constexpr size_t kQuotedBytes = 200;

// The words that begin a column constraint: a column the file adds to one of the engine's
// tables holds none of them.
const std::set<std::string, std::less<>> kConstraintWords = {
    "constraint", "primary", "not",     "null",      "unique", "check", "default",
    "collate",    "references", "generated", "always", "as",     "foreign", "autoincrement"};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

bool is_vector_shadow_name(std::string_view name) {
  return name.size() > kVectorTableName.size() + 1 && name.starts_with(kVectorTableName) &&
         name[kVectorTableName.size()] == '_';
}

// An object that a file may hold, as the engine defines it.
struct Known {
  std::string type;  // "table" or "index"
  std::string name;
  std::string table;
  std::string sql;  // as the engine's statement reads
  Tokens tokens;    // as SQLite stores it
  std::vector<std::string> columns;
  bool shadow = false;
  bool virtual_table = false;
  bool step_table = false;       // an ordinary table of the steps: a file may add columns to it
  bool of_the_version = false;   // made by the steps up to the file's version
  Tokens later_tokens;           // a table as the last step leaves it, when that differs
};
// By name in lower case (SQLite's names are alike whatever the case of their ASCII letters).
using KnownObjects = std::map<std::string, Known, std::less<>>;

// The tokens of a CREATE statement as SQLite stores it: "IF NOT EXISTS" falls away.
Tokens stored_tokens(std::string_view sql) {
  Tokens tokens = sql::sql_tokens(sql);
  for (size_t i = 2; i + 2 < tokens.size() && i < 5; ++i) {
    if (tokens[i].text == "if" && tokens[i + 1].text == "not" && tokens[i + 2].text == "exists") {
      tokens.erase(tokens.begin() + static_cast<std::ptrdiff_t>(i), tokens.begin() + static_cast<std::ptrdiff_t>(i + 3));
      break;
    }
  }
  return tokens;
}

// The object a statement of the engine's makes ("CREATE [UNIQUE] INDEX [IF NOT EXISTS] name
// ON table(...)", "CREATE TABLE [IF NOT EXISTS] name(...)").
std::optional<Known> known_of_statement(std::string_view sql) {
  Known known;
  known.sql = sql;
  known.tokens = stored_tokens(sql);
  const Tokens& t = known.tokens;
  size_t at = 1;
  if (at < t.size() && t[at].text == "unique") ++at;
  if (at + 1 >= t.size()) return std::nullopt;
  known.type = t[at].text;
  known.name = t[at + 1].text;
  known.table = known.name;
  if (known.type == "index") {
    if (at + 3 >= t.size() || t[at + 2].text != "on") return std::nullopt;
    known.table = t[at + 3].text;
  }
  return known;
}

// What a file at `version` may hold: the objects of the steps up to `version` as they make
// them; those of later steps as they make them (a later step takes one as its own, and
// so would an open that ran it); and what the engine makes outside the steps.
sql::SqlResult<std::shared_ptr<const KnownObjects>> build_known(uint32_t version) {
  auto known = std::make_shared<KnownObjects>();
  for (uint32_t steps_up_to : {version, schema::kSupportedSchemaVersion}) {
    auto reference = schema::reference_objects(steps_up_to);
    if (!reference) return std::unexpected(reference.error());
    for (const auto& [name, object] : **reference) {
      Known entry{object.type, object.name, object.table, object.sql, sql::sql_tokens(object.sql), object.columns,
                  object.shadow, false, false, steps_up_to == version};
      entry.virtual_table = entry.type == "table" && entry.tokens.size() > 1 && entry.tokens[1].text == "virtual";
      entry.step_table = entry.type == "table" && !entry.shadow && !entry.virtual_table;
      auto [at, added] = known->try_emplace(lower(name), std::move(entry));
      if (!added && at->second.type == "table") {
        at->second.later_tokens = sql::sql_tokens(object.sql);
        if (at->second.later_tokens == at->second.tokens) at->second.later_tokens.clear();
      }
    }
  }
  for (std::string_view statement : statements_made_outside_steps()) {
    if (auto made = known_of_statement(statement)) known->try_emplace(made->name, std::move(*made));
  }
  return known;
}

// What a file at `version` may hold, once per process for each version.
sql::SqlResult<std::shared_ptr<const KnownObjects>> known_objects(uint32_t version) {
  static std::mutex mutex;
  static std::map<uint32_t, std::shared_ptr<const KnownObjects>> built;
  std::lock_guard guard(mutex);
  if (auto found = built.find(version); found != built.end()) return found->second;
  auto made = build_known(version);
  if (!made) return made;
  built.emplace(version, *made);
  return made;
}

// The shadow tables sqlite-vec makes for a vector table of `definition`, by name in lower
// case, with their tokens: the table made on an empty database in memory, once per process
// for each definition.
using ShadowTables = std::map<std::string, std::pair<std::string, Tokens>, std::less<>>;
sql::SqlResult<std::shared_ptr<const ShadowTables>> vector_shadow_tables(const std::string& definition) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const ShadowTables>, std::less<>> built;
  std::lock_guard guard(mutex);
  if (auto found = built.find(definition); found != built.end()) return found->second;
  auto conn = sql::Connection::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!conn) return std::unexpected(conn.error());
  if (auto made = conn->execute_batch(definition); !made) return std::unexpected(made.error());
  auto stmt = conn->prepare("SELECT name, sql FROM sqlite_schema WHERE type = 'table' AND name <> ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind_text(1, kVectorTableName); !bound) return std::unexpected(bound.error());
  auto shadows = std::make_shared<ShadowTables>();
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    std::string sql = stmt->column_text(1);
    Tokens tokens = sql::sql_tokens(sql);
    shadows->emplace(lower(stmt->column_text(0)), std::pair{std::move(sql), std::move(tokens)});
  }
  built.emplace(definition, shadows);
  return shadows;
}

// An object of the file: sqlite_schema's row.
struct FileObject {
  std::string type;
  std::string name;
  std::string table;
  std::string sql;
  Tokens tokens;
};

sql::SqlResult<std::vector<FileObject>> file_objects(sql::Connection& conn) {
  auto stmt = conn.prepare(
      "SELECT type, name, tbl_name, sql FROM main.sqlite_schema WHERE sql IS NOT NULL AND type <> 'trigger' "
      "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY rowid");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<FileObject> objects;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return objects;
    objects.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3), {}});
  }
}

// ---- what a finding says --------------------------------------------------------------

// Where two definitions part: the words around the first that differs, in each.
std::string difference(const std::string& file_sql, const Tokens& file, const std::string& korvane_sql,
                       const Tokens& korvane, std::string_view whose = "korvane's") {
  size_t at = 0;
  while (at < file.size() && at < korvane.size() && file[at] == korvane[at]) ++at;
  const size_t from = at > kWordsAround ? at - kWordsAround : 0;
  auto shown = [&](const std::string& sql, const Tokens& tokens) {
    const std::string part = sql::sql_excerpt(sql, tokens, from, at + kWordsAround + 1);
    return part.empty() ? std::string("nothing") : quote_escaped_excerpt(part, kQuotedBytes);
  };
  return "its definition reads " + shown(file_sql, file) + " where " + std::string(whose) + " reads " +
         shown(korvane_sql, korvane);
}

std::string whole(const std::string& sql, const Tokens& tokens) {
  return quote_escaped_excerpt(sql::sql_excerpt(sql, tokens, 0, tokens.size()), kQuotedBytes);
}

// What the object is, for a finding: "the full-text table search_index", "the table
// search_index_data (where the full-text table search_index keeps its rows)", ...
std::string what_it_is(const std::string& name, const Known* known) {
  if (name == kVectorTableName) return "the vector table " + name;
  if (is_vector_shadow_name(name)) return "the table " + name + " (where the vector table keeps its rows)";
  if (known == nullptr || known->type == "table") {
    if (known != nullptr && known->virtual_table) return "the full-text table " + name;
    if (known != nullptr && known->shadow) {
      const size_t cut = name.rfind('_');
      return "the table " + name + " (where the full-text table " + name.substr(0, cut) + " keeps its rows)";
    }
    return "the table " + name;
  }
  return "the index " + name + " (on " + known->table + ")";
}

// The way out for a table korvane derives from its nodes and edges.
std::string derived_table_way_out(const std::string& path) {
  return "korvane derives it from its nodes and edges, which are intact (" +
         sqlite3_command(path, ".dump canonical_nodes canonical_edges") +
         " copies them out): put back the file from before the change, and open it again";
}

// The way out for a table of the steps whose definition changed: its rows are copied into
// the table made again as korvane defines it.
std::string changed_table_way_out(const std::string& path, const Known& known) {
  const std::string definition = sql::sql_excerpt(known.sql, known.tokens, 0, known.tokens.size());
  if (known.columns.empty()) {
    return "Its rows are intact: copy them out (" + sqlite3_command(path, ".dump " + known.name) +
           "), or put back the file from before the change, and open it again";
  }
  std::string columns;
  for (const std::string& column : known.columns) columns += (columns.empty() ? "" : ", ") + column;
  const std::string changed = known.name + "_changed";
  return "Its rows are intact: make the table again as korvane defines it and copy them into it (" +
         sqlite3_command(path, "ALTER TABLE " + known.name + " RENAME TO " + changed + "; " + definition + "; INSERT INTO " +
                                   known.name + "(" + columns + ") SELECT " + columns + " FROM " + changed +
                                   "; DROP TABLE " + changed + ";") +
         "), or put back the file from before the change, and open it again (the open makes its indexes again)";
}

std::string changed_object(const std::string& path, const FileObject& file, const Known& known) {
  std::string finding = "holds " + what_it_is(known.name, &known) + " defined otherwise than korvane defines it: " +
                        difference(file.sql, file.tokens, known.sql, known.tokens);
  if (known.type == "index") {
    return finding + ". An index holds no rows of its own: drop it (" +
           sqlite3_command(path, "DROP INDEX " + sql_identifier(file.name) + ";") +
           ") and open the file again, which makes it again as korvane defines it";
  }
  finding += " (another program made it again, or changed it). A type, a collation or a constraint of another "
             "program's changes what korvane's statements store and find there";
  if (known.step_table) return finding + ". " + changed_table_way_out(path, known);
  return finding + ". " + derived_table_way_out(path);
}

// ---- the checks --------------------------------------------------------------------------

// Whether the tokens [range) define a column with a name and a type alone ("mine TEXT",
// "amount DECIMAL(10, 2)").
bool plain_column(const Tokens& tokens, sql::TokenRange range) {
  size_t at = range.begin;
  if (at == range.end || (!tokens[at].is_word() && tokens[at].text.size() < 2)) return false;
  ++at;
  while (at < range.end && tokens[at].is_word() && !kConstraintWords.contains(tokens[at].text)) ++at;
  if (at == range.end) return true;
  // Then a size: "(" and one or two numbers, each with a sign or none, and ")".
  auto take = [&](std::string_view text) {
    if (at == range.end || tokens[at].text != text) return false;
    ++at;
    return true;
  };
  auto number = [&] {
    if (!take("+")) take("-");
    if (at == range.end || !tokens[at].is_word() || tokens[at].text[0] < '0' || tokens[at].text[0] > '9') return false;
    ++at;
    return true;
  };
  if (!take("(") || !number()) return false;
  if (take(",") && !number()) return false;
  return take(")") && at == range.end;
}

bool added_by_engine(const Tokens& tokens, sql::TokenRange range, std::string_view table) {
  for (const ColumnAddedOutsideSteps& column : columns_added_outside_steps()) {
    if (column.table != table) continue;
    const Tokens defined = sql::sql_tokens(column.definition);
    if (std::equal(tokens.begin() + static_cast<std::ptrdiff_t>(range.begin),
                   tokens.begin() + static_cast<std::ptrdiff_t>(range.end), defined.begin(), defined.end())) {
      return true;
    }
  }
  return false;
}

// A table of the steps as the file holds it: the steps' definition, with columns of the
// file's own among its column definitions (ALTER TABLE ... ADD COLUMN appends them, and a
// later step's columns come after). Korvane's items stand in its order, with the same
// words before and after the list; every other item is a column of a name and a type alone,
// or one the engine adds. The first other item that is neither is `foreign`; none when the
// definition is not of that form.
struct ColumnsBeside {
  std::optional<sql::TokenRange> foreign;
};
std::optional<ColumnsBeside> columns_beside(const Tokens& file, const Tokens& defined, std::string_view table) {
  auto file_items = sql::parenthesized_items(file);
  auto defined_items = sql::parenthesized_items(defined);
  if (!file_items || !defined_items) return std::nullopt;
  const auto range = [](const Tokens& tokens, size_t begin, size_t end) {
    return std::span<const SqlToken>(tokens).subspan(begin, end - begin);
  };
  const auto same = [](std::span<const SqlToken> a, std::span<const SqlToken> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  };
  const size_t file_open = file_items->front().begin;
  const size_t defined_open = defined_items->front().begin;
  if (!same(range(file, 0, file_open), range(defined, 0, defined_open)) ||
      !same(range(file, file_items->back().end, file.size()),
            range(defined, defined_items->back().end, defined.size()))) {
    return std::nullopt;
  }
  ColumnsBeside beside;
  size_t matched = 0;
  for (const sql::TokenRange& item : *file_items) {
    if (matched < defined_items->size()) {
      const sql::TokenRange& next = (*defined_items)[matched];
      if (same(range(file, item.begin, item.end), range(defined, next.begin, next.end))) {
        ++matched;
        continue;
      }
    }
    if (!beside.foreign && !plain_column(file, item) && !added_by_engine(file, item, table)) beside.foreign = item;
  }
  if (matched < defined_items->size()) return std::nullopt;
  return beside;
}

class DefinitionCheck {
 public:
  DefinitionCheck(const KnownObjects& known, const std::string& path) : known_(known), path_(path) {}

  sql::SqlResult<void> check(std::vector<FileObject>& objects) {
    const FileObject* vector_table = nullptr;
    for (FileObject& object : objects) {
      if (object.type != "index" && !engine_table(object.name)) continue;
      if (object.type == "index" && !engine_table(object.table) && !engine_index(object.name)) continue;
      object.tokens = sql::sql_tokens(object.sql);
      present_.insert(lower(object.name));
      if (lower(object.name) == kVectorTableName) vector_table = &object;
    }
    if (vector_table != nullptr) {
      vector_layout_ = vector_table_layout(vector_table->tokens);
      if (vector_layout_ == VectorLayout::Current) {
        auto shadows = vector_shadow_tables(vector_table->sql);
        if (!shadows) return std::unexpected(shadows.error());
        vector_shadows_ = *shadows;
      }
    }
    for (const FileObject& object : objects) {
      if (object.tokens.empty()) continue;  // the file's own
      if (object.type == "index") {
        check_index(object);
      } else {
        check_table(object, vector_table != nullptr);
      }
    }
    for (const auto& [name, known] : known_) {
      if (known.shadow && known.of_the_version && !present_.contains(name)) {
        findings_.push_back("lacks " + what_it_is(known.name, &known) +
                            " (another program dropped it), so its searches and writes would fail. " +
                            derived_table_way_out(path_));
      }
    }
    return {};
  }

  const std::vector<std::string>& findings() const { return findings_; }

 private:
  const Known* find(const KnownObjects& objects, std::string_view name, std::string_view type) const {
    auto found = objects.find(lower(name));
    return found != objects.end() && found->second.type == type ? &found->second : nullptr;
  }

  bool engine_table(std::string_view name) const {
    const std::string key = lower(name);
    return find(known_, key, "table") != nullptr || key.starts_with(kEnginePrefix) || key == kVectorTableName ||
           is_vector_shadow_name(key);
  }

  bool engine_index(std::string_view name) const { return find(known_, name, "index") != nullptr; }

  void check_index(const FileObject& file) {
    if (const Known* known = find(known_, file.name, "index")) {
      if (lower(file.table) == lower(known->table) && file.tokens == known->tokens) return;
      findings_.push_back(changed_object(path_, file, *known));
      return;
    }
    const std::string drop = sqlite3_command(path_, "DROP INDEX " + sql_identifier(file.name) + ";");
    findings_.push_back(
        "carries an index " + quote_escaped(file.name) + " on korvane's table " + file.table +
        " that korvane did not make (" + whole(file.sql, file.tokens) +
        "). korvane's writes, erasures and purges keep every index of its tables up to date: one it did not make "
        "runs inside them whatever it calls (a function or a collation korvane lacks fails them all), and a unique "
        "or partial one refuses their rows. An index holds no rows of its own: if you made it and do not need it, "
        "drop it (" + drop + ") and open the file again");
  }

  void check_table(const FileObject& file, bool has_vector_table) {
    const std::string key = lower(file.name);
    if (const Known* known = find(known_, key, "table")) {
      if (file.type != "table") {
        findings_.push_back("holds " + what_it_is(known->name, known) + " as a " + file.type +
                            ", where korvane's is a table. " + derived_table_way_out(path_));
        return;
      }
      if (file.tokens == known->tokens || file.tokens == known->later_tokens) return;
      for (const Tokens* defined : {&known->tokens, &known->later_tokens}) {
        if (!known->step_table || defined->empty()) continue;
        if (auto beside = columns_beside(file.tokens, *defined, known->name)) {
          if (beside->foreign) findings_.push_back(foreign_column(file, *beside->foreign));
          return;
        }
      }
      findings_.push_back(changed_object(path_, file, *known));
      return;
    }
    if (key == kVectorTableName && file.type == "table") {
      if (vector_layout_ != VectorLayout::Unknown) return;
      findings_.push_back("holds the vector table " + file.name + " in a layout korvane does not make: " +
                          whole(file.sql, file.tokens) + ". " + derived_table_way_out(path_));
      return;
    }
    if (is_vector_shadow_name(key) && has_vector_table && file.type == "table") {
      if (vector_layout_ == VectorLayout::Older) return;  // the open makes the table again, and these go with it
      if (vector_shadows_) {
        auto shadow = vector_shadows_->find(key);
        if (shadow != vector_shadows_->end()) {
          if (file.tokens == shadow->second.second) return;
          findings_.push_back("holds " + what_it_is(key, nullptr) + " defined otherwise than sqlite-vec defines it: " +
                              difference(file.sql, file.tokens, shadow->second.first, shadow->second.second,
                                         "sqlite-vec's") + ". " +
                              derived_table_way_out(path_));
          return;
        }
      }
    }
    foreign_table(file);
  }

  // A table or view under a name korvane keeps for its own tables.
  void foreign_table(const FileObject& file) {
    const std::string why = is_vector_shadow_name(lower(file.name))
                                ? "a name of the vector table's own tables, which sqlite-vec does not make for the "
                                  "file's vector table"
                                : "a name korvane keeps for its own tables";
    const bool view = file.type == "view";
    const std::string name = sql_identifier(file.name);
    const std::string way_out =
        view ? "drop it (" + sqlite3_command(path_, "DROP VIEW " + name + ";") + ")"
             : "give it another name (" +
                   sqlite3_command(path_, "ALTER TABLE " + name + " RENAME TO " + sql_identifier(file.name + "_mine") + ";") +
                   ")";
    findings_.push_back("holds a " + file.type + " " + quote_escaped(file.name) + " that korvane did not make, under " +
                        why + ": if it is yours, " + way_out + " and open the file again");
  }

  std::string foreign_column(const FileObject& file, sql::TokenRange column) const {
    const std::string& name = file.tokens[column.begin].text;
    const std::string quoted = file.tokens[column.begin].is_word() ? sql_identifier(name) : name;
    return "holds the table " + file.name + " with a column another program added: " +
           quote_escaped_excerpt(sql::sql_excerpt(file.sql, file.tokens, column.begin, column.end), kQuotedBytes) +
           ", which is more than a name and a type. A column of your own beside korvane's is fine with a name and a "
           "type alone; a constraint, a default, a collation or a generated value of it acts inside korvane's own "
           "writes. Drop it (" +
           sqlite3_command(path_, "ALTER TABLE " + file.name + " DROP COLUMN " + quoted + ";") +
           "), or add it again with a name and a type alone, and open the file again";
  }

  const KnownObjects& known_;
  const std::string& path_;
  std::set<std::string, std::less<>> present_;
  VectorLayout vector_layout_ = VectorLayout::Unknown;
  std::shared_ptr<const ShadowTables> vector_shadows_;
  std::vector<std::string> findings_;
};

}  // namespace

OpenResult<void> refuse_foreign_definitions(sql::Connection& conn, uint32_t version, const std::string& path) {
  auto known = known_objects(version);
  if (!known) return check_unreadable(known.error());
  auto objects = file_objects(conn);
  if (!objects) return check_unreadable(objects.error());
  DefinitionCheck check(**known, path);
  if (auto checked = check.check(*objects); !checked) return check_unreadable(checked.error());
  const std::vector<std::string>& findings = check.findings();
  if (findings.empty()) return {};
  std::string finding = findings.front();
  if (findings.size() > 1) {
    const size_t more = findings.size() - 1;
    finding += ". " + std::to_string(more) + " more of korvane's tables and indexes " + (more == 1 ? "differs" : "differ") +
               " as well";
  }
  return std::unexpected(damaged_content(path, std::move(finding)));
}

}  // namespace korvane
