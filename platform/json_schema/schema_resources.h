// Where the "$ref"s of a schema document lead. Indexing walks every schema position of the
// document once, tracking the base URI that "$id" (draft 4: "id") establishes, and records the
// subschemas that name themselves by URI or by plain-name fragment ("#foo"). Resolution then
// turns a "$ref" into the JSON pointer of its target in the same document, or refuses it:
// a reference to any other document is never followed.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_schema/json_schema.h"

namespace korvane::json_schema {

// The keywords whose values are schemas (or maps or arrays of schemas) in a draft.
enum class SubschemaShape { Single, Map, Array, SingleOrArray, DependencyMap };
struct SubschemaKeyword {
  std::string_view name;
  SubschemaShape shape;
};
// The subschema keywords of the draft, in the order the compiler reads them.
const std::vector<SubschemaKeyword>& subschema_keywords(Draft draft);

// "$id" for drafts 6 and 7, "id" for draft 4.
std::string_view identifier_keyword(Draft draft);

class SchemaResources {
 public:
  static std::expected<SchemaResources, CompileError> index(const nlohmann::json& document, Draft draft);

  // Resolves `reference`, found in the schema at `location`, to the JSON pointer of its target.
  // The error says why it does not resolve (another document, a missing target, bad syntax).
  std::expected<std::string, std::string> resolve(std::string_view reference, std::string_view location) const;

 private:
  SchemaResources(const nlohmann::json& document, Draft draft) : document_(&document), draft_(draft) {}
  // Indexes every schema of the document, depth first, without recursion.
  std::expected<void, CompileError> walk(const nlohmann::json& document);
  // Indexes one schema under `base`; its subschemas with their locations, in document order.
  std::expected<std::vector<std::pair<const nlohmann::json*, std::string>>, CompileError> visit(
      const nlohmann::json& schema, const std::string& location, std::string base);
  const std::string& base_at(std::string_view location) const;

  const nlohmann::json* document_;
  Draft draft_;
  std::unordered_map<std::string, std::string> base_by_location_;
  std::unordered_map<std::string, std::string> location_by_resource_;  // URI without fragment
  std::unordered_map<std::string, std::string> location_by_anchor_;    // URI "#" plain name
};

}  // namespace korvane::json_schema
