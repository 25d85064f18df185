/*
 * Maps each schema position of a document to its base URI, and each identified resource or
 * plain-name anchor to its JSON pointer, then resolves "$ref" strings against those maps. index
 * seeds the root's empty URI and runs walk. walk drives a stack of pending schemas; visit records
 * one schema's identifier and returns its subschemas. resolve uses base_at to find the base in
 * force at a location and accepts only targets inside this document.
 */
#include "platform/json_schema/schema_resources.h"

#include <vector>

#include "platform/json_schema/json_pointer.h"
#include "platform/json_schema/schema_messages.h"
#include "platform/json_schema/uri_reference.h"

namespace korvane::json_schema {

namespace {

// Drafts 6 and 7 add "contains" and "propertyNames" to the draft 4 set, and draft 7 alone adds
// "if", "then" and "else".
std::vector<SubschemaKeyword> keywords_of(Draft draft) {
  std::vector<SubschemaKeyword> keywords{
      {"definitions", SubschemaShape::Map},
      {"properties", SubschemaShape::Map},
      {"patternProperties", SubschemaShape::Map},
      {"additionalProperties", SubschemaShape::Single},
      {"dependencies", SubschemaShape::DependencyMap},
      {"items", SubschemaShape::SingleOrArray},
      {"additionalItems", SubschemaShape::Single},
      {"allOf", SubschemaShape::Array},
      {"anyOf", SubschemaShape::Array},
      {"oneOf", SubschemaShape::Array},
      {"not", SubschemaShape::Single},
  };
  if (draft != Draft::Draft4) {
    keywords.push_back({"contains", SubschemaShape::Single});
    keywords.push_back({"propertyNames", SubschemaShape::Single});
  }
  if (draft == Draft::Draft7) {
    keywords.push_back({"if", SubschemaShape::Single});
    keywords.push_back({"then", SubschemaShape::Single});
    keywords.push_back({"else", SubschemaShape::Single});
  }
  return keywords;
}

}  // namespace

const std::vector<SubschemaKeyword>& subschema_keywords(Draft draft) {
  static const std::vector<SubschemaKeyword> kDraft4 = keywords_of(Draft::Draft4);
  static const std::vector<SubschemaKeyword> kDraft6 = keywords_of(Draft::Draft6);
  static const std::vector<SubschemaKeyword> kDraft7 = keywords_of(Draft::Draft7);
  switch (draft) {
    case Draft::Draft4:
      return kDraft4;
    case Draft::Draft6:
      return kDraft6;
    case Draft::Draft7:
      break;
  }
  // Draft7, and any value outside the enum, falls through to the draft 7 list.
  return kDraft7;
}

std::string_view identifier_keyword(Draft draft) { return draft == Draft::Draft4 ? "id" : "$id"; }

std::expected<SchemaResources, CompileError> SchemaResources::index(const nlohmann::json& document, Draft draft) {
  SchemaResources resources(document, draft);
  // The empty URI names the root's own resource at pointer "", so references resolved against the
  // root's empty base land in this document.
  resources.location_by_resource_.emplace("", "");
  if (auto walked = resources.walk(document); !walked) return std::unexpected(walked.error());
  return resources;
}

std::expected<void, CompileError> SchemaResources::walk(const nlohmann::json& document) {
  // Depth first without recursion: every schema of the document, with the base URI that
  // applies to it.
  struct Pending {
    const nlohmann::json* schema;
    std::string location;
    std::string base;
  };
  std::vector<Pending> pending;
  pending.push_back({&document, "", ""});
  while (!pending.empty()) {
    Pending current = std::move(pending.back());
    pending.pop_back();
    auto children = visit(*current.schema, current.location, std::move(current.base));
    if (!children) return std::unexpected(std::move(children.error()));
    // Children start from this schema's base as visit stored it, including any change made by its
    // own identifier; each child gets its own copy.
    const std::string& base = base_by_location_[current.location];
    // Pushed in reverse, so the document is visited in its own order.
    for (auto it = children->rbegin(); it != children->rend(); ++it) {
      pending.push_back({it->first, std::move(it->second), base});
    }
  }
  return {};
}

std::expected<std::vector<std::pair<const nlohmann::json*, std::string>>, CompileError> SchemaResources::visit(
    const nlohmann::json& schema, const std::string& location, std::string base) {
  std::vector<std::pair<const nlohmann::json*, std::string>> children;
  if (!schema.is_object()) return children;
  const auto ref = schema.find("$ref");
  // A "$ref" counts only when it is a string; a non-string "$ref" leaves the identifier in force.
  const bool is_reference = ref != schema.end() && ref->is_string();
  const auto id = schema.find(identifier_keyword(draft_));
  // Beside "$ref" every keyword is ignored, "$id" included.
  if (!is_reference && id != schema.end() && id->is_string()) {
    const std::string resolved = resolve_uri_reference(base, id->get_ref<const std::string&>());
    auto [uri, fragment] = split_fragment(resolved);
    // An identifier that resolves to the current base names no new resource. Only a different URI
    // is recorded, and it becomes the base for this schema and its subschemas.
    if (uri != base) {
      const auto [it, inserted] = location_by_resource_.emplace(uri, location);
      if (!inserted && it->second != location) {
        return std::unexpected(CompileError{location, "duplicate " + std::string(identifier_keyword(draft_)) +
                                                          " " + quoted_excerpt(uri) + " (also at " +
                                                          quoted_excerpt(it->second) + ")"});
      }
      base = uri;
    }
    // A fragment that does not start with '/' is a plain name. It is keyed by the base as updated
    // above, then '#', then the name; a pointer fragment in an identifier is not recorded.
    if (!fragment.empty() && fragment[0] != '/') {
      const auto [it, inserted] = location_by_anchor_.emplace(base + "#" + fragment, location);
      if (!inserted && it->second != location) {
        return std::unexpected(CompileError{location, "duplicate plain-name fragment " + quoted_excerpt("#" + fragment)});
      }
    }
  }
  // This is stored for every object schema, whether or not it has an identifier, so base_at finds
  // an object schema's base on its first probe.
  base_by_location_[location] = std::move(base);
  for (const SubschemaKeyword& keyword : subschema_keywords(draft_)) {
    const auto value = schema.find(keyword.name);
    if (value == schema.end()) continue;
    const std::string keyword_location = append_pointer(location, keyword.name);
    switch (keyword.shape) {
      case SubschemaShape::Single:
        children.emplace_back(&*value, keyword_location);
        break;
      case SubschemaShape::Map:
      case SubschemaShape::DependencyMap:
        if (value->is_object()) {
          for (auto it = value->begin(); it != value->end(); ++it) {
            // For "dependencies", every member is pushed, including arrays of property names;
            // visit returns no children for those because they are not objects.
            children.emplace_back(&it.value(), append_pointer(keyword_location, it.key()));
          }
        }
        break;
      case SubschemaShape::Array:
      case SubschemaShape::SingleOrArray:
        if (value->is_array()) {
          for (size_t i = 0; i < value->size(); ++i) {
            children.emplace_back(&(*value)[i], append_pointer(keyword_location, std::to_string(i)));
          }
        } else if (keyword.shape == SubschemaShape::SingleOrArray) {
          children.emplace_back(&*value, keyword_location);
        }
        break;
    }
  }
  return children;
}

// Walks up the pointer one token at a time: for "/properties/a/items" it tries that, then
// "/properties/a", "/properties", then "". A location that is not itself recorded thus takes the
// base of the nearest recorded schema above it.
const std::string& SchemaResources::base_at(std::string_view location) const {
  std::string_view probe = location;
  while (true) {
    const auto it = base_by_location_.find(std::string(probe));
    if (it != base_by_location_.end()) return it->second;
    const size_t slash = probe.rfind('/');
    // The root is always recorded, so this ends there at the latest.
    probe = slash == std::string_view::npos ? std::string_view() : probe.substr(0, slash);
  }
}

std::expected<std::string, std::string> SchemaResources::resolve(std::string_view reference,
                                                                 std::string_view location) const {
  // The reference is joined to the base in force where it appears, so a "$ref" inside a subschema
  // with its own identifier resolves against that identifier's URI.
  const std::string target = resolve_uri_reference(base_at(location), reference);
  const auto [uri, fragment] = split_fragment(target);
  // Only URIs recorded during indexing count: the root's empty URI and each identifier's URI.
  // Anything else is rejected, never fetched.
  const auto resource = location_by_resource_.find(uri);
  if (resource == location_by_resource_.end()) {
    return std::unexpected("\"$ref\" " + quoted_excerpt(reference) +
                           " refers to another document; only references within the schema are allowed");
  }
  if (fragment.empty()) return resource->second;
  if (fragment[0] != '/') {
    const auto anchor = location_by_anchor_.find(uri + "#" + fragment);
    if (anchor == location_by_anchor_.end()) {
      return std::unexpected("\"$ref\" " + quoted_excerpt(reference) + " names no subschema of this schema");
    }
    return anchor->second;
  }
  // A pointer fragment is percent-decoded, split into tokens and appended token by token to the
  // resource's location. For example, a resource at "/definitions/x" with fragment "/items" gives
  // "/definitions/x/items".
  const auto decoded = percent_decode(fragment);
  const auto tokens = decoded ? split_pointer(*decoded) : std::nullopt;
  if (!tokens) return std::unexpected("\"$ref\" " + quoted_excerpt(reference) + " holds a malformed JSON pointer");
  std::string pointer = resource->second;
  for (const std::string& token : *tokens) pointer = append_pointer(pointer, token);
  // The joined pointer is checked against the document, so a reference to a missing member fails
  // here rather than leaving a dangling target.
  const auto pointer_tokens = split_pointer(pointer);
  if (!pointer_tokens || find_by_pointer(*document_, *pointer_tokens) == nullptr) {
    return std::unexpected("\"$ref\" " + quoted_excerpt(reference) + " points to nothing in this schema");
  }
  return pointer;
}

}  // namespace korvane::json_schema
