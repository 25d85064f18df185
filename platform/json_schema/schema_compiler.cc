/*
 * Compiles a JSON Schema document into a SchemaProgram: a flat vector of SchemaNodes linked by
 * index, plus a table of compiled regular expressions. compile_program first bounds the document's
 * nesting. compile_checked then picks the draft from "$schema", moves the document into the
 * program, indexes its resources and has a Compiler number the root. The Compiler keeps a
 * worklist: numbering a schema location reserves a slot, and build_pending fills the slots one at
 * a time, each build numbering the subschemas its keywords name. Once every node is built, two
 * graph checks refuse "$ref" loops that never reach a keyword and in-place chains deeper than
 * validation allows; the first error recorded is returned.
 */
#include "platform/json_schema/schema_compiler.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json_schema/json_pointer.h"
#include "platform/json_schema/json_values.h"
#include "platform/json_schema/schema_messages.h"
#include "platform/json_schema/schema_resources.h"
#include "platform/text/utf8.h"

namespace korvane::json_schema {

namespace {

// The deepest nesting of arrays and objects in a value, counted without recursion; stops
// counting once past `limit`.
size_t nesting_depth(const nlohmann::json& value, size_t limit) {
  // Each entry carries its own depth. The top value counts as 1 if it is an array or object, so a
  // scalar gives 0 and [[1]] gives 2.
  std::vector<std::pair<const nlohmann::json*, size_t>> pending{{&value, 1}};
  size_t deepest = 0;
  while (!pending.empty()) {
    const auto [v, depth] = pending.back();
    pending.pop_back();
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, depth);
    // The caller needs only to know that the limit was passed, so the walk ends at the first level
    // beyond it.
    if (deepest > limit) return deepest;
    for (const auto& child : *v) pending.emplace_back(&child, depth + 1);
  }
  return deepest;
}

// Each name maps to one bit, so that a "type" list combines by OR into node.types. Unknown names
// give nullopt.
std::optional<uint8_t> type_bit(std::string_view name) {
  if (name == "null") return kTypeNull;
  if (name == "boolean") return kTypeBoolean;
  if (name == "object") return kTypeObject;
  if (name == "array") return kTypeArray;
  if (name == "number") return kTypeNumber;
  if (name == "string") return kTypeString;
  if (name == "integer") return kTypeInteger;
  return std::nullopt;
}

// Integers of either storage count; a float counts only when it is neither infinite nor NaN.
bool is_finite_number(const nlohmann::json& value) {
  return value.is_number() && (!value.is_number_float() || std::isfinite(value.get<double>()));
}

// Turns the schema document into the program's nodes for one compilation, appending to the
// program's node and regex tables as it goes.
class Compiler {
 public:
  Compiler(SchemaProgram& program, const SchemaResources& resources) : program_(program), resources_(resources) {}

  // The node of the schema at `location`: numbered at once, built once from the worklist
  // however often it is reached. Nothing here recurses, so neither the nesting of a schema
  // nor a chain of "$ref"s deepens the call stack.
  NodeIndex node_at(const std::string& location, const nlohmann::json& value, bool allow_boolean) {
    // A location reached again returns the index it got first, together with the allow_boolean of
    // that first visit, so each location is built once.
    if (const auto it = index_by_location_.find(location); it != index_by_location_.end()) return it->second;
    const auto index = static_cast<NodeIndex>(program_.nodes.size());
    index_by_location_.emplace(location, index);
    // A default node holds the slot until build_pending moves the built node in. The index stays
    // valid because nodes are only appended.
    program_.nodes.emplace_back();
    // The entry keeps a pointer to value, so the value must outlive the build; compile_checked
    // passes parts of the document the program owns.
    pending_.push_back({index, &value, allow_boolean, location});
    return index;
  }

  // Builds every node numbered so far and those their keywords reach.
  void build_pending() {
    // Entries come off the back, so the most recently numbered schema is built first. After the
    // first failure, the remaining slots keep default nodes.
    while (!pending_.empty() && !failed()) {
      Pending next = std::move(pending_.back());
      pending_.pop_back();
      // Building numbers further nodes, so the node is filled apart and moved in at the end.
      SchemaNode node = build(next.location, *next.value, next.allow_boolean);
      program_.nodes[static_cast<size_t>(next.index)] = std::move(node);
    }
  }

  bool failed() const { return error_.has_value(); }
  // Valid only once failed() is true; moves the first recorded error out.
  CompileError take_error() { return std::move(*error_); }

  // A chain of nodes that are nothing but "$ref" and lead back to themselves would send
  // validation round for ever without looking at the instance. Each node is walked once.
  void check_reference_cycles() {
    const auto& nodes = program_.nodes;
    // kOnChain marks the chain now being followed; kEndsAtKeyword marks nodes already proven to
    // lead to a node without a ref.
    enum : uint8_t { kUnseen, kOnChain, kEndsAtKeyword };
    std::vector<uint8_t> state(nodes.size(), kUnseen);
    std::vector<size_t> chain;
    for (size_t start = 0; start < nodes.size(); ++start) {
      chain.clear();
      // Example: if A refs B and B refs A, A and B are marked on the chain, the step back to A
      // finds it marked, and compilation fails at A's location.
      for (size_t current = start; state[current] != kEndsAtKeyword;) {
        if (state[current] == kOnChain) {
          fail(nodes[current].location, "\"$ref\" cycle that never reaches a keyword");
          return;
        }
        state[current] = kOnChain;
        chain.push_back(current);
        // build gives a node holding "$ref" nothing but ref, so a node without one has keywords or
        // is a boolean, and the chain ends there.
        if (nodes[current].ref == kNoNode) break;
        current = static_cast<size_t>(nodes[current].ref);
      }
      // Every node on a finished chain is settled, so later starts that join the chain stop at
      // once.
      for (const size_t node : chain) state[node] = kEndsAtKeyword;
    }
  }

  // Validation nests one level per schema it applies, "$ref"s included, and stops at
  // kMaxEvaluationDepth. Schemas applied to the same value, one through another ("$ref",
  // "allOf", "not", ...), nest whatever the instance: a chain of kMaxEvaluationDepth of them
  // can never be got through, so one that validation can reach is refused here. (Schemas
  // applied to the parts of a value nest only as deep as the instance; that depth is
  // bounded when validating.) Each node is visited once.
  void check_in_place_depth() {
    const auto& nodes = program_.nodes;
    // Unreachable nodes, such as unused "definitions", are skipped, so they cannot cause the
    // schema to be refused.
    const std::vector<bool> reachable = reachable_from_root();
    // kOpen nodes are on the current walk's stack; kDone nodes have their longest chain settled.
    enum : uint8_t { kUnseen, kOpen, kDone };
    std::vector<uint8_t> state(nodes.size(), kUnseen);
    std::vector<size_t> longest(nodes.size(), 0);          // in-place applications below the node
    std::vector<NodeIndex> deepest(nodes.size(), kNoNode);  // the next one on that chain
    struct Frame {
      NodeIndex node;
      std::vector<NodeIndex> children;
      size_t next = 0;
    };
    std::vector<Frame> stack;
    size_t start = 0;
    for (size_t root = 0; root < nodes.size(); ++root) {
      if (!reachable[root] || state[root] != kUnseen) continue;
      state[root] = kOpen;
      stack.push_back({static_cast<NodeIndex>(root), in_place_schemas(nodes[root])});
      while (!stack.empty()) {
        // frame refers into stack and is not touched after the push below, which may move the
        // stack's storage.
        Frame& frame = stack.back();
        if (frame.next < frame.children.size()) {
          const auto child = static_cast<size_t>(frame.children[frame.next++]);
          // A node still open closes a cycle, followed once; its length is not counted.
          if (state[child] == kUnseen) {
            state[child] = kOpen;
            stack.push_back({static_cast<NodeIndex>(child), in_place_schemas(nodes[child])});
          }
          continue;
        }
        const auto node = static_cast<size_t>(frame.node);
        // Every child is settled by now except open ones, which are ancestors on this walk; a
        // child finished in an earlier walk counts with its stored length. Example: root allOf
        // [A], with A not B and B applying nothing, gives B 0, A 1 and root 2, a chain of three
        // schemas.
        for (const NodeIndex child : frame.children) {
          const auto c = static_cast<size_t>(child);
          if (state[c] == kDone && longest[c] + 1 > longest[node]) {
            longest[node] = longest[c] + 1;
            deepest[node] = child;
          }
        }
        state[node] = kDone;
        // start ends as the node heading the longest chain found; on a tie, the earlier node
        // stays.
        if (longest[node] > longest[start]) start = node;
        stack.pop_back();
      }
    }
    // longest counts applications, one fewer than the schemas on the chain, so a chain of
    // kMaxEvaluationDepth + 1 schemas or more is refused.
    if (longest[start] < kMaxEvaluationDepth) return;
    // Named where the chain crosses the limit.
    NodeIndex at = static_cast<NodeIndex>(start);
    for (size_t level = 0; level < kMaxEvaluationDepth && deepest[static_cast<size_t>(at)] != kNoNode; ++level) {
      at = deepest[static_cast<size_t>(at)];
    }
    // The message counts schemas as longest + 1 and shows the root's empty location as "#".
    fail(nodes[static_cast<size_t>(at)].location,
         "a chain of " + std::to_string(longest[start] + 1) + " schemas applied to the same value, one through "
         "another (\"$ref\", \"allOf\", \"anyOf\", \"oneOf\", \"not\", \"if\", \"then\", \"else\", "
         "\"dependencies\"), from " + quoted_excerpt(nodes[start].location.empty() ? "#" : nodes[start].location) +
         ", nests past the limit of " + std::to_string(kMaxEvaluationDepth) + " levels");
  }

 private:
  // Later calls change nothing, so the reported error is the earliest one found.
  void fail(const std::string& location, std::string message) {
    if (!error_) error_ = CompileError{location, std::move(message)};
  }

  bool draft_at_least(Draft draft) const {
    // Compares underlying values, so it relies on Draft's enumerators rising with the draft
    // number.
    return static_cast<uint8_t>(program_.draft) >= static_cast<uint8_t>(draft);
  }

  // A value in a schema position: an object, or a boolean from draft 6 on (`allow_boolean`
  // also admits draft 4's boolean additionalProperties and additionalItems).
  NodeIndex subschema(const nlohmann::json& value, const std::string& location, bool allow_boolean = false) {
    // Once compilation has failed, returns kNoNode without numbering anything, so callers can
    // carry on without queuing more work.
    if (failed()) return kNoNode;
    const bool boolean_ok = allow_boolean || draft_at_least(Draft::Draft6);
    if (!value.is_object() && !(value.is_boolean() && boolean_ok)) {
      fail(location, boolean_ok ? "a schema must be an object or a boolean" : "a schema must be an object");
      return kNoNode;
    }
    // The node remembers whether a boolean was acceptable here, and build checks it again.
    return node_at(location, value, boolean_ok);
  }

  std::vector<NodeIndex> schema_array(const nlohmann::json& value, const std::string& location) {
    std::vector<NodeIndex> nodes;
    if (!value.is_array()) {
      fail(location, "must be an array of schemas");
      return nodes;
    }
    // Stops at the first bad entry, whose location ends with that entry's index.
    for (size_t i = 0; i < value.size() && !failed(); ++i) {
      nodes.push_back(subschema(value[i], append_pointer(location, std::to_string(i))));
    }
    return nodes;
  }

  // Whole floats are accepted as well: 2.0 is taken as 2, while 2.5 and -1 are refused.
  std::optional<uint64_t> non_negative_integer(const nlohmann::json& value, const std::string& location) {
    const auto number = as_non_negative_integer(value);
    if (!number) fail(location, "must be a non-negative integer");
    return number;
  }

  // Returns a pointer into the schema document, so the number keeps its stored form, integer or
  // float.
  const nlohmann::json* finite_number(const nlohmann::json& value, const std::string& location) {
    if (!is_finite_number(value)) {
      fail(location, "must be a number");
      return nullptr;
    }
    return &value;
  }

  // A single non-string entry refuses the whole array; duplicates are kept as they are.
  std::vector<std::string> string_array(const nlohmann::json& value, const std::string& location) {
    std::vector<std::string> strings;
    if (!value.is_array()) {
      fail(location, "must be an array of strings");
      return strings;
    }
    for (const auto& item : value) {
      if (!item.is_string()) {
        fail(location, "must be an array of strings");
        return strings;
      }
      strings.push_back(item.get<std::string>());
    }
    return strings;
  }

  // -1 stands for no regex and comes only with a recorded failure.
  RegexIndex regex(const nlohmann::json& value, const std::string& location) {
    if (!value.is_string()) {
      fail(location, "must be a string holding a regular expression");
      return -1;
    }
    return regex_from(value.get_ref<const std::string&>(), location);
  }

  RegexIndex regex_from(const std::string& source, const std::string& location) {
    // Identical sources share one compiled regex and one index across all nodes.
    if (const auto it = regex_by_source_.find(source); it != regex_by_source_.end()) return it->second;
    auto compiled = EcmaRegex::compile(source);
    if (!compiled) {
      fail(location, compiled.error());
      return -1;
    }
    const auto index = static_cast<RegexIndex>(program_.regexes.size());
    program_.regexes.push_back(std::move(*compiled));
    regex_by_source_.emplace(source, index);
    return index;
  }

  SchemaNode build(const std::string& location, const nlohmann::json& value, bool allow_boolean) {
    SchemaNode node;
    node.location = location;
    // A boolean schema carries no keywords; a boolean where only objects are allowed still fails
    // here.
    if (value.is_boolean()) {
      if (!allow_boolean) fail(location, "a schema must be an object");
      node.is_boolean = true;
      node.boolean_value = value.get<bool>();
      return node;
    }
    if (!value.is_object()) {
      fail(location, "a schema must be an object");
      return node;
    }
    // A node with "$ref" is compiled as nothing but that reference: sibling keywords,
    // "definitions" included, are neither built nor checked.
    if (const auto ref = value.find("$ref"); ref != value.end()) {
      build_reference(node, *ref, location);
      return node;
    }
    // Each keyword group is built independently. After a failure the later groups still run, but
    // fail keeps the first error and subschema numbers nothing more.
    build_generic(node, value, location);
    build_numeric(node, value, location);
    build_string(node, value, location);
    build_array(node, value, location);
    build_object(node, value, location);
    build_combinators(node, value, location);
    if (const auto definitions = value.find("definitions"); definitions != value.end()) {
      // Compiled for their checks; they take part in validation only through "$ref".
      const std::string at = append_pointer(location, "definitions");
      if (!definitions->is_object()) {
        fail(at, "must be an object of schemas");
      } else {
        for (auto it = definitions->begin(); it != definitions->end() && !failed(); ++it) {
          subschema(it.value(), append_pointer(at, it.key()));
        }
      }
    }
    return node;
  }

  // resolve reads the reference against location and yields a pointer string within this document.
  // That string becomes the target node's location, so the target shares its node with any other
  // path that reaches the same location string.
  void build_reference(SchemaNode& node, const nlohmann::json& ref, const std::string& location) {
    const std::string at = append_pointer(location, "$ref");
    if (!ref.is_string()) {
      fail(at, "must be a string");
      return;
    }
    auto target = resources_.resolve(ref.get_ref<const std::string&>(), location);
    if (!target) {
      fail(at, std::move(target.error()));
      return;
    }
    const auto tokens = split_pointer(*target);
    // A target that does not split as a pointer, or that names no value in the document, is
    // refused.
    const nlohmann::json* target_value = tokens ? find_by_pointer(*program_.document, *tokens) : nullptr;
    if (target_value == nullptr) {
      fail(at, "\"$ref\" points to nothing in this schema");
      return;
    }
    node.ref = subschema(*target_value, *target);
  }

  void build_generic(SchemaNode& node, const nlohmann::json& value, const std::string& location) {
    if (const auto type = value.find("type"); type != value.end()) {
      const std::string at = append_pointer(location, "type");
      // Each entry must be one of the seven names, and its bit is ORed in: ["string", "null"]
      // admits both, and a repeated name changes nothing.
      auto add = [&](const nlohmann::json& name) {
        const auto bit = name.is_string() ? type_bit(name.get_ref<const std::string&>()) : std::nullopt;
        if (!bit) {
          fail(at, value_excerpt(name) +
                       " is not a type name; the types are null, boolean, object, array, number, string and integer");
          return;
        }
        node.types |= *bit;
      };
      if (type->is_array()) {
        // An empty list fails; its entries are still checked, but the first error is the one kept.
        if (type->empty()) fail(at, "must not be an empty array");
        for (const auto& name : *type) add(name);
      } else {
        add(*type);
      }
    }
    if (const auto values = value.find("enum"); values != value.end()) {
      if (!values->is_array()) fail(append_pointer(location, "enum"), "must be an array");
      // Stored as a pointer into the document, so the values are not copied.
      node.enum_values = &*values;
    }
    if (draft_at_least(Draft::Draft6)) {
      // Draft 4 knows no "const", so there the keyword is ignored rather than refused.
      if (const auto constant = value.find("const"); constant != value.end()) node.const_value = &*constant;
    }
    if (const auto format = value.find("format"); format != value.end()) {
      if (!format->is_string()) {
        fail(append_pointer(location, "format"), "must be a string");
      } else {
        node.format_name = format->get<std::string>();
        // The name is kept as written, beside what format_from_name makes of it.
        node.format = format_from_name(node.format_name);
      }
    }
  }

  void build_numeric(SchemaNode& node, const nlohmann::json& value, const std::string& location) {
    if (const auto multiple = value.find("multipleOf"); multiple != value.end()) {
      const std::string at = append_pointer(location, "multipleOf");
      node.multiple_of = finite_number(*multiple, at);
      // Compared exactly against 0, so any positive number, however small, passes, while 0 and
      // negative numbers fail.
      if (node.multiple_of != nullptr && compare_numbers(*multiple, nlohmann::json(0)) != std::partial_ordering::greater) {
        fail(at, "must be greater than 0");
      }
    }
    if (const auto maximum = value.find("maximum"); maximum != value.end()) {
      node.maximum = finite_number(*maximum, append_pointer(location, "maximum"));
    }
    if (const auto minimum = value.find("minimum"); minimum != value.end()) {
      node.minimum = finite_number(*minimum, append_pointer(location, "minimum"));
    }
    const auto exclusive_maximum = value.find("exclusiveMaximum");
    const auto exclusive_minimum = value.find("exclusiveMinimum");
    // In draft 4 the two keywords are booleans and the numeric forms below are never read, which
    // is why this branch returns early.
    if (program_.draft == Draft::Draft4) {
      // Draft 4: booleans that make "maximum" and "minimum" exclusive.
      if (exclusive_maximum != value.end()) {
        if (!exclusive_maximum->is_boolean()) fail(append_pointer(location, "exclusiveMaximum"), "must be a boolean");
        // A non-boolean is recorded as a failure and counts as false.
        node.maximum_is_exclusive = exclusive_maximum->is_boolean() && exclusive_maximum->get<bool>();
      }
      if (exclusive_minimum != value.end()) {
        if (!exclusive_minimum->is_boolean()) fail(append_pointer(location, "exclusiveMinimum"), "must be a boolean");
        node.minimum_is_exclusive = exclusive_minimum->is_boolean() && exclusive_minimum->get<bool>();
      }
      return;
    }
    // From draft 6 on, these are bounds of their own, stored like maximum and minimum.
    if (exclusive_maximum != value.end()) {
      node.exclusive_maximum = finite_number(*exclusive_maximum, append_pointer(location, "exclusiveMaximum"));
    }
    if (exclusive_minimum != value.end()) {
      node.exclusive_minimum = finite_number(*exclusive_minimum, append_pointer(location, "exclusiveMinimum"));
    }
  }

  void build_string(SchemaNode& node, const nlohmann::json& value, const std::string& location) {
    if (const auto v = value.find("maxLength"); v != value.end()) {
      node.max_length = non_negative_integer(*v, append_pointer(location, "maxLength"));
    }
    if (const auto v = value.find("minLength"); v != value.end()) {
      node.min_length = non_negative_integer(*v, append_pointer(location, "minLength"));
    }
    if (const auto v = value.find("pattern"); v != value.end()) {
      node.pattern = regex(*v, append_pointer(location, "pattern"));
    }
  }

  void build_array(SchemaNode& node, const nlohmann::json& value, const std::string& location) {
    if (const auto items = value.find("items"); items != value.end()) {
      const std::string at = append_pointer(location, "items");
      if (items->is_array()) {
        // has_tuple_items tells an empty "items" array apart from no "items" at all.
        node.has_tuple_items = true;
        node.tuple_items = schema_array(*items, at);
      } else {
        node.items = subschema(*items, at);
      }
    }
    if (const auto v = value.find("additionalItems"); v != value.end()) {
      // Passing true lets a boolean through in draft 4 as well.
      node.additional_items = subschema(*v, append_pointer(location, "additionalItems"), true);
    }
    if (const auto v = value.find("maxItems"); v != value.end()) {
      node.max_items = non_negative_integer(*v, append_pointer(location, "maxItems"));
    }
    if (const auto v = value.find("minItems"); v != value.end()) {
      node.min_items = non_negative_integer(*v, append_pointer(location, "minItems"));
    }
    if (const auto v = value.find("uniqueItems"); v != value.end()) {
      if (!v->is_boolean()) fail(append_pointer(location, "uniqueItems"), "must be a boolean");
      node.unique_items = v->is_boolean() && v->get<bool>();
    }
    if (draft_at_least(Draft::Draft6)) {
      if (const auto v = value.find("contains"); v != value.end()) {
        // In draft 4, "contains" is ignored rather than refused.
        node.contains = subschema(*v, append_pointer(location, "contains"));
      }
    }
  }

  void build_object(SchemaNode& node, const nlohmann::json& value, const std::string& location) {
    if (const auto properties = value.find("properties"); properties != value.end()) {
      const std::string at = append_pointer(location, "properties");
      if (!properties->is_object()) {
        fail(at, "must be an object of schemas");
      } else {
        for (auto it = properties->begin(); it != properties->end() && !failed(); ++it) {
          node.properties.emplace_back(it.key(), subschema(it.value(), append_pointer(at, it.key())));
        }
        // nlohmann objects iterate in key order already; keep the invariant explicit.
        std::ranges::sort(node.properties, {}, &std::pair<std::string, NodeIndex>::first);
      }
    }
    if (const auto patterns = value.find("patternProperties"); patterns != value.end()) {
      const std::string at = append_pointer(location, "patternProperties");
      if (!patterns->is_object()) {
        fail(at, "must be an object of schemas");
      } else {
        for (auto it = patterns->begin(); it != patterns->end() && !failed(); ++it) {
          const std::string entry = append_pointer(at, it.key());
          // The key itself is the pattern. For a bad pattern the index is -1, and with the failure
          // recorded, subschema returns kNoNode.
          const RegexIndex regex_index = regex_from(it.key(), entry);
          node.pattern_properties.emplace_back(regex_index, subschema(it.value(), entry));
        }
      }
    }
    if (const auto v = value.find("additionalProperties"); v != value.end()) {
      node.additional_properties = subschema(*v, append_pointer(location, "additionalProperties"), true);
    }
    if (const auto v = value.find("required"); v != value.end()) {
      node.required = string_array(*v, append_pointer(location, "required"));
    }
    if (const auto dependencies = value.find("dependencies"); dependencies != value.end()) {
      const std::string at = append_pointer(location, "dependencies");
      if (!dependencies->is_object()) {
        fail(at, "must be an object");
      } else {
        for (auto it = dependencies->begin(); it != dependencies->end() && !failed(); ++it) {
          PropertyDependency dependency;
          dependency.property = it.key();
          const std::string entry = append_pointer(at, it.key());
          // An array lists property names that become required when the key is present; any other
          // value must be a schema, with booleans allowed by subschema's draft rule.
          if (it.value().is_array()) {
            dependency.required = string_array(it.value(), entry);
          } else {
            dependency.schema = subschema(it.value(), entry);
          }
          node.dependencies.push_back(std::move(dependency));
        }
      }
    }
    if (draft_at_least(Draft::Draft6)) {
      if (const auto v = value.find("propertyNames"); v != value.end()) {
        node.property_names = subschema(*v, append_pointer(location, "propertyNames"));
      }
    }
    if (const auto v = value.find("maxProperties"); v != value.end()) {
      node.max_properties = non_negative_integer(*v, append_pointer(location, "maxProperties"));
    }
    if (const auto v = value.find("minProperties"); v != value.end()) {
      node.min_properties = non_negative_integer(*v, append_pointer(location, "minProperties"));
    }
  }

  void build_combinators(SchemaNode& node, const nlohmann::json& value, const std::string& location) {
    if (const auto v = value.find("allOf"); v != value.end()) node.all_of = schema_array(*v, append_pointer(location, "allOf"));
    if (const auto v = value.find("anyOf"); v != value.end()) node.any_of = schema_array(*v, append_pointer(location, "anyOf"));
    if (const auto v = value.find("oneOf"); v != value.end()) node.one_of = schema_array(*v, append_pointer(location, "oneOf"));
    if (const auto v = value.find("not"); v != value.end()) node.not_schema = subschema(*v, append_pointer(location, "not"));
    // Exactly draft 7: in drafts 4 and 6, "if", "then" and "else" are ignored.
    if (program_.draft == Draft::Draft7) {
      if (const auto v = value.find("if"); v != value.end()) node.if_schema = subschema(*v, append_pointer(location, "if"));
      if (const auto v = value.find("then"); v != value.end()) {
        node.then_schema = subschema(*v, append_pointer(location, "then"));
      }
      if (const auto v = value.find("else"); v != value.end()) {
        node.else_schema = subschema(*v, append_pointer(location, "else"));
      }
    }
  }

  // The schemas a node applies to the value it is applied to.
  static std::vector<NodeIndex> in_place_schemas(const SchemaNode& n) {
    std::vector<NodeIndex> applied;
    auto add = [&applied](NodeIndex index) {
      if (index != kNoNode) applied.push_back(index);
    };
    add(n.ref);
    for (const PropertyDependency& dependency : n.dependencies) add(dependency.schema);
    for (const NodeIndex index : n.all_of) add(index);
    for (const NodeIndex index : n.any_of) add(index);
    for (const NodeIndex index : n.one_of) add(index);
    add(n.not_schema);
    add(n.if_schema);
    add(n.then_schema);
    add(n.else_schema);
    return applied;
  }

  // Those and the schemas it applies to the parts of that value.
  static std::vector<NodeIndex> applied_schemas(const SchemaNode& n) {
    std::vector<NodeIndex> applied = in_place_schemas(n);
    auto add = [&applied](NodeIndex index) {
      if (index != kNoNode) applied.push_back(index);
    };
    add(n.items);
    for (const NodeIndex index : n.tuple_items) add(index);
    add(n.additional_items);
    add(n.contains);
    for (const auto& entry : n.properties) add(entry.second);
    for (const auto& entry : n.pattern_properties) add(entry.second);
    add(n.additional_properties);
    add(n.property_names);
    return applied;
  }

  // The nodes validation can reach from the root ("definitions" only through "$ref"s).
  std::vector<bool> reachable_from_root() const {
    std::vector<bool> reachable(program_.nodes.size(), false);
    std::vector<NodeIndex> pending{0};
    reachable[0] = true;
    while (!pending.empty()) {
      const NodeIndex node = pending.back();
      pending.pop_back();
      for (const NodeIndex child : applied_schemas(program_.nodes[static_cast<size_t>(node)])) {
        if (reachable[static_cast<size_t>(child)]) continue;
        reachable[static_cast<size_t>(child)] = true;
        pending.push_back(child);
      }
    }
    return reachable;
  }

  // One schema waiting to be built: its reserved index, its value in the program's document,
  // whether a boolean was allowed, and its location.
  struct Pending {
    NodeIndex index;
    const nlohmann::json* value;
    bool allow_boolean;
    std::string location;
  };

  SchemaProgram& program_;
  const SchemaResources& resources_;
  // build_pending works this as a stack.
  std::vector<Pending> pending_;
  // Keyed by location string, so that each schema location gets exactly one node.
  std::unordered_map<std::string, NodeIndex> index_by_location_;
  std::unordered_map<std::string, RegexIndex> regex_by_source_;
  // Set only by the first call to fail.
  std::optional<CompileError> error_;
};

// A boolean document, or one without "$schema", gets the default draft. A "$schema" that is not a
// string, or that names no supported draft, is an error at /$schema.
std::expected<Draft, CompileError> draft_of(const nlohmann::json& schema) {
  if (!schema.is_object()) return kDefaultDraft;
  const auto uri = schema.find("$schema");
  if (uri == schema.end()) return kDefaultDraft;
  if (!uri->is_string()) return std::unexpected(CompileError{"/$schema", "must be a string"});
  const auto draft = draft_from_schema_uri(uri->get_ref<const std::string&>());
  if (!draft) {
    return std::unexpected(CompileError{
        "/$schema", "unsupported \"$schema\" " + quoted_excerpt(uri->get_ref<const std::string&>()) +
                        ": drafts 4, 6 and 7 are supported"});
  }
  return *draft;
}

std::expected<void, CompileError> check_nesting(const nlohmann::json& schema) {
  if (nesting_depth(schema, kMaxSchemaDepth) > kMaxSchemaDepth) {
    // The empty location stands for the whole document.
    return std::unexpected(CompileError{"", "schema nested deeper than " + std::to_string(kMaxSchemaDepth) + " levels"});
  }
  return {};
}

// Takes the schema by value and moves it into the program, so node fields that point into the
// document (enum, const and numeric bounds) stay valid for the program's life.
std::expected<std::unique_ptr<SchemaProgram>, CompileError> compile_checked(nlohmann::json schema) {
  const auto draft = draft_of(schema);
  if (!draft) return std::unexpected(draft.error());
  auto program = std::make_unique<SchemaProgram>();
  program->draft = *draft;
  program->document = std::make_unique<const nlohmann::json>(std::move(schema));
  const nlohmann::json& document = *program->document;
  // Draft 4 admits only an object at the root; later drafts also admit a boolean.
  if (!document.is_object() && !(document.is_boolean() && *draft != Draft::Draft4)) {
    return std::unexpected(CompileError{"", "a schema must be an object or a boolean"});
  }
  auto resources = SchemaResources::index(document, *draft);
  if (!resources) return std::unexpected(resources.error());
  Compiler compiler(*program, *resources);
  // Numbered first, the root gets index 0, which reachable_from_root starts from.
  compiler.node_at("", document, true);
  compiler.build_pending();
  // Each check runs only while no error is recorded, so the reported error is the first one found:
  // a build error, then a "$ref" loop, then depth.
  if (!compiler.failed()) compiler.check_reference_cycles();
  if (!compiler.failed()) compiler.check_in_place_depth();
  if (compiler.failed()) return std::unexpected(compiler.take_error());
  return program;
}

}  // namespace

std::expected<std::unique_ptr<SchemaProgram>, CompileError> compile_program(const nlohmann::json& schema) {
  // Checked before the copy, which recurses once per level.
  if (auto nesting = check_nesting(schema); !nesting) return std::unexpected(nesting.error());
  return compile_checked(schema);
}

// Moves the schema instead of copying it, after the same depth check.
std::expected<std::unique_ptr<SchemaProgram>, CompileError> compile_program(nlohmann::json&& schema) {
  if (auto nesting = check_nesting(schema); !nesting) return std::unexpected(nesting.error());
  return compile_checked(std::move(schema));
}

}  // namespace korvane::json_schema
