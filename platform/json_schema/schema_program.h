// The compiled form of a schema document: one SchemaNode per schema location, linked by node
// index. Built by schema_compiler, read (never changed) by schema_evaluator.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/json_schema/ecma_regex.h"
#include "platform/json_schema/json_schema.h"
#include "platform/json_schema/string_formats.h"

namespace korvane::json_schema {

using NodeIndex = int32_t;
inline constexpr NodeIndex kNoNode = -1;
using RegexIndex = int32_t;

// Bits of the "type" keyword.
enum TypeBit : uint8_t {
  kTypeNull = 1U << 0,
  kTypeBoolean = 1U << 1,
  kTypeObject = 1U << 2,
  kTypeArray = 1U << 3,
  kTypeNumber = 1U << 4,
  kTypeString = 1U << 5,
  kTypeInteger = 1U << 6,
};

struct PropertyDependency {
  std::string property;
  NodeIndex schema = kNoNode;          // a schema dependency
  std::vector<std::string> required;   // or the properties that must be present
};

// One schema. Values such as "enum" and "maximum" point into the program's own copy of the
// document, which lives as long as the program.
struct SchemaNode {
  std::string location;  // JSON pointer of this schema in the document

  // A boolean schema (draft 6 and 7), or the empty schema of draft 4 is simply no keywords.
  bool is_boolean = false;
  bool boolean_value = true;

  // "$ref": every other keyword of the node is ignored.
  NodeIndex ref = kNoNode;

  uint8_t types = 0;  // TypeBit mask; 0 when "type" is absent
  const nlohmann::json* enum_values = nullptr;
  const nlohmann::json* const_value = nullptr;

  const nlohmann::json* multiple_of = nullptr;
  const nlohmann::json* maximum = nullptr;
  bool maximum_is_exclusive = false;  // draft 4 "exclusiveMaximum": true
  const nlohmann::json* minimum = nullptr;
  bool minimum_is_exclusive = false;
  const nlohmann::json* exclusive_maximum = nullptr;  // draft 6 and 7
  const nlohmann::json* exclusive_minimum = nullptr;

  std::optional<uint64_t> max_length;
  std::optional<uint64_t> min_length;
  RegexIndex pattern = -1;
  Format format = Format::Unknown;
  std::string format_name;

  NodeIndex items = kNoNode;              // "items" as one schema
  std::vector<NodeIndex> tuple_items;     // "items" as an array of schemas
  bool has_tuple_items = false;
  NodeIndex additional_items = kNoNode;
  std::optional<uint64_t> max_items;
  std::optional<uint64_t> min_items;
  bool unique_items = false;
  NodeIndex contains = kNoNode;

  std::vector<std::pair<std::string, NodeIndex>> properties;  // sorted by name
  std::vector<std::pair<RegexIndex, NodeIndex>> pattern_properties;
  NodeIndex additional_properties = kNoNode;
  std::vector<std::string> required;
  std::vector<PropertyDependency> dependencies;
  NodeIndex property_names = kNoNode;
  std::optional<uint64_t> max_properties;
  std::optional<uint64_t> min_properties;

  std::vector<NodeIndex> all_of;
  std::vector<NodeIndex> any_of;
  std::vector<NodeIndex> one_of;
  NodeIndex not_schema = kNoNode;
  NodeIndex if_schema = kNoNode;
  NodeIndex then_schema = kNoNode;
  NodeIndex else_schema = kNoNode;
};

struct SchemaProgram {
  Draft draft = kDefaultDraft;
  std::unique_ptr<const nlohmann::json> document;
  std::vector<SchemaNode> nodes;  // nodes[0] is the root
  std::vector<EcmaRegex> regexes;
};

}  // namespace korvane::json_schema
