// Ingest with an extractor: documents go to the child in chunks; its entities become
// nodes and its relations edges, with deterministic logical ids.
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "engine/engine.h"
#include "embedder-api/embedder_error.h"
#include "engine/providers/extractor_identity.h"
#include "engine/providers/provider_excerpt.h"
#include "engine/write/source_id.h"

namespace korvane {

namespace {

using nlohmann::json;

// "entities", "edges" or "warnings" of a result: an array, or nothing when absent or of
// another form.
const json* array_member(const json& result, const char* key) {
  // A result that is not an object, or a member that is not an array, gives a null pointer; the
  // callers treat that the same as an empty list.
  const auto it = result.find(key);
  return it != result.end() && it->is_array() ? &*it : nullptr;
}

// An empty string is a value here, so callers that need a non-empty text check for it themselves.
std::optional<std::string> string_member(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A refusal of what the extractor answered, naming the place in its result:
// "entities[2] of the extractor's result to request \"req-0\" has ...".
std::unexpected<EngineError> refused_reply(const std::string& place, std::string reason) {
  // Every refusal of a reply carries ExtractorError, with the place and the reason joined by one
  // space.
  return fail(EngineError::with_detail(ErrorCode::ExtractorError, place + " " + reason));
}

// The same for an error that already says what is wrong (an identity refusal).
std::unexpected<EngineError> refused_reply(const std::string& place, const EngineError& error) {
  return refused_reply(place, "is refused: " + error.text());
}

// A text the extractor gives that is stored as it is (a node's kind or body, an edge's
// relation or body) may not hold a NUL byte: SQLite would read it only up to there, so
// the stored row would say less than the extractor did. The write road refuses one too.
std::optional<std::string> nul_refusal(const json& object, const char* key) {
  // An absent or non-string member gives no refusal; other checks or defaults deal with it.
  const auto value = string_member(object, key);
  if (!value || value->find('\0') == std::string::npos) return std::nullopt;
  return "has \"" + std::string(key) + "\" " + json_excerpt(*value) +
         ", which holds a NUL byte that no stored text may hold";
}

// A view over one run of the caller's documents. It holds a span and does not own them, so the
// documents must outlive it. first_index_ maps chunk positions back to the caller's indexes.
class Chunk {
 public:
  Chunk(std::span<const ExtractDocument> documents, size_t first_index, std::string request_id)
      : documents_(documents), first_index_(first_index), request_id_(std::move(request_id)) {}

  const std::string& request_id() const { return request_id_; }

  // "entities[2] of the extractor's result to request \"req-0\"".
  std::string place(const char* list, size_t index) const {
    return std::string(list) + "[" + std::to_string(index) + "] of the extractor's result to request " +
           quote_escaped(request_id_);
  }

  json payload() const {
    json docs = json::array();
    for (const auto& d : documents_) docs.push_back({{"body", d.body}, {"source_doc_id", d.source_doc_id}});
    return docs;
  }

  // Every document's source id is one erasure can find its rows by.
  Result<void> check_source_ids() const {
    // Example: in a chunk that starts at document 10, a refusal at position 2 reports
    // "documents[12]". Checking stops at the first refusal.
    for (size_t i = 0; i < documents_.size(); ++i) {
      if (auto refusal = source_id_refusal(documents_[i].source_doc_id)) {
        return fail(EngineError::with_detail(ErrorCode::WriteValidationError,
                                             "documents[" + std::to_string(first_index_ + i) + "]: " + *refusal));
      }
    }
    return {};
  }

  // A chunk of one document attributes everything to it; otherwise the object must name
  // one of the chunk's documents.
  Result<std::string> resolve_source(const json& object, const std::string& place) const {
    // With a single document, any "source_doc_id" on the object is ignored, even one that names
    // another document.
    if (documents_.size() == 1) return documents_.front().source_doc_id;
    const auto named = string_member(object, "source_doc_id");
    if (named) {
      for (const auto& d : documents_) {
        if (d.source_doc_id == *named) return *named;
      }
    }
    const std::string count = std::to_string(documents_.size());
    // A missing member and a member that names no document of the chunk (a non-string included)
    // get different messages.
    if (!object.is_object() || !object.contains("source_doc_id")) {
      return refused_reply(place, "has no \"source_doc_id\", which a request of " + count +
                                      " documents needs (" + document_list() + ")");
    }
    return refused_reply(place, member_excerpt(object, "source_doc_id") + ", which names none of the request's " +
                                    count + " documents (" + document_list() + ")");
  }

 private:
  // The chunk's source ids as a message lists them: the first few, quoted.
  std::string document_list() const {
    std::vector<std::string> ids;
    for (const auto& d : documents_) ids.push_back(d.source_doc_id);
    return quoted_list(ids);
  }

  std::span<const ExtractDocument> documents_;
  size_t first_index_;
  std::string request_id_;
};

// Checks run in this order: name, NUL bytes, type default, source, id. Example:
// {"name":"Ada","type":"Person"} gives kind "Person" and body "Ada", with an id hashed from
// "person:ada"; "PERSON" and "ADA" would give the same id.
Result<NodeWrite> entity_to_node(const json& entity, const Chunk& chunk, size_t index) {
  const std::string place = chunk.place("entities", index);
  const auto name = string_member(entity, "name");
  if (!name || name->empty()) {
    return refused_reply(place, member_excerpt(entity, "name") + "; an entity needs a non-empty string \"name\"");
  }
  for (const char* key : {"name", "type"}) {
    if (auto refusal = nul_refusal(entity, key)) return refused_reply(place, std::move(*refusal));
  }
  const std::string type = string_member(entity, "type").value_or("entity");
  auto source = chunk.resolve_source(entity, place);
  if (!source) return std::unexpected(source.error());
  auto id = derive_logical_id(type, *name);
  if (!id) return refused_reply(place, id.error());
  NodeWrite node;
  node.kind = type;
  node.body = *name;
  node.source_id = std::move(*source);
  node.logical_id = std::move(*id);
  return node;
}

struct EntityRef {
  std::string name;
  std::string type;
};

// Lowercased names first, then aliases; earlier entities win over later ones.
std::unordered_map<std::string, EntityRef> entity_name_map(const json& entities) {
  // Two passes keep any alias from hiding another entity's own name. If entity A is "Paris" and
  // entity B lists the alias "paris", the key "paris" maps to A; try_emplace keeps the first entry
  // for a key.
  std::unordered_map<std::string, EntityRef> map;
  // Skips entities without a non-empty name, the same ones entity_to_node refuses.
  const auto ref_of = [](const json& entity) -> std::optional<EntityRef> {
    auto name = string_member(entity, "name");
    if (!name || name->empty()) return std::nullopt;
    return EntityRef{*name, string_member(entity, "type").value_or("entity")};
  };
  for (const auto& entity : entities) {
    if (auto ref = ref_of(entity)) map.try_emplace(unicode_lowercase(ref->name), *ref);
  }
  for (const auto& entity : entities) {
    auto ref = ref_of(entity);
    if (!ref) continue;
    const auto aliases = entity.find("aliases");
    if (aliases == entity.end() || !aliases->is_array()) continue;
    for (const auto& alias : *aliases) {
      if (alias.is_string() && !alias.get_ref<const std::string&>().empty()) {
        map.try_emplace(unicode_lowercase(alias.get_ref<const std::string&>()), *ref);
      }
    }
  }
  return map;
}

// Epoch seconds of one edge; the vector of these is filled in the order of the edges array.
struct EdgeInstants {
  std::optional<int64_t> t_valid;
  std::optional<int64_t> t_invalid;
};

// An explicit JSON null gives a pointer to that null; normalize_extractor_timestamp treats it like
// a missing member.
const json* member_or_null(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Holds only references, so it must not outlive the locals of ingest_with_extractor it points at.
struct ChunkEdgeContext {
  const Chunk& chunk;
  const std::unordered_map<std::string, EntityRef>& names;
  const std::unordered_set<int64_t>& substituted;
  const std::optional<std::string>& model;
};

Result<std::string> endpoint_id(const json& edge, const char* key, const ChunkEdgeContext& ctx,
                                const std::string& place) {
  const auto text = string_member(edge, key);
  if (!text || text->empty()) {
    return refused_reply(place, member_excerpt(edge, key) + "; an edge needs a non-empty string \"" +
                                    std::string(key) + "\"");
  }
  // A text that matches a chunk entity's name or alias, ignoring case, takes that entity's type
  // and name. Example: from_entity "countess", the alias of {"name":"Ada","type":"Person"}, hashes
  // "person:ada", the node's own id. An unknown "Babbage" hashes "entity:babbage", which may match
  // no node written here.
  const auto hit = ctx.names.find(unicode_lowercase(*text));
  auto id = hit != ctx.names.end() ? derive_logical_id(hit->second.type, hit->second.name)
                                   : derive_logical_id("entity", *text);
  if (!id) return refused_reply(place, id.error());
  return id;
}

Result<EdgeWrite> edge_to_write(const json& edge, size_t index, const EdgeInstants& instants,
                                const ChunkEdgeContext& ctx) {
  const std::string place = ctx.chunk.place("edges", index);
  auto from = endpoint_id(edge, "from_entity", ctx, place);
  if (!from) return std::unexpected(from.error());
  auto to = endpoint_id(edge, "to_entity", ctx, place);
  if (!to) return std::unexpected(to.error());
  auto source = ctx.chunk.resolve_source(edge, place);
  if (!source) return std::unexpected(source.error());
  for (const char* key : {"relation", "body"}) {
    if (auto refusal = nul_refusal(edge, key)) return refused_reply(place, std::move(*refusal));
  }
  EdgeWrite out;
  if (const json* confidence = member_or_null(edge, "confidence"); confidence && confidence->is_number()) {
    const double value = confidence->get<double>();
    // The bounds 0 and 1 are both allowed; a confidence that is absent or not a number leaves
    // out.confidence untouched.
    if (!(value >= 0.0 && value <= 1.0)) {
      return refused_reply(place, "has \"confidence\" " + json_excerpt(*confidence) + ", outside 0 to 1");
    }
    out.confidence = value;
  }
  out.kind = string_member(edge, "relation").value_or("related_to");
  auto id = derive_logical_id("edge", *from + ":" + *to + ":" + out.kind);
  if (!id) return refused_reply(place, id.error());
  out.from = std::move(*from);
  out.to = std::move(*to);
  out.source_id = std::move(*source);
  out.logical_id = std::move(*id);
  out.body = string_member(edge, "body");
  out.t_valid = instants.t_valid;
  out.t_invalid = instants.t_invalid;
  out.extractor_model_id = ctx.model;
  // Marked only when this edge's own t_valid equals an instant that a temporal_fallback warning
  // named; an edge without t_valid is never marked.
  if (instants.t_valid) out.temporal_fallback = ctx.substituted.contains(*instants.t_valid);
  return out;
}

}  // namespace

// Sends the documents chunk by chunk, writes each chunk's new nodes, then its edges, and moves to
// the next chunk. The first failure returns at once, and the receipt is not returned, even for
// chunks already written.
Result<IngestWithExtractorReceipt> Engine::ingest_with_extractor(const std::vector<std::string>& cmd,
                                                                 const std::vector<ExtractDocument>& documents,
                                                                 const time::Interruption& interruption,
                                                                 const process::Environment& environment) {
  auto session = provider_session(false, cmd, environment, interruption);
  if (!session) return std::unexpected(session.error());
  const std::optional<std::string> model = session->model();
  // Example: 7 documents with 3 per request go out as req-0 (0 to 2), req-1 (3 to 5) and req-2
  // (6). With no documents no request is sent, but the session is still started.
  const size_t per_request = session->max_docs_per_request();
  IngestWithExtractorReceipt receipt;

  for (size_t start = 0, k = 0; start < documents.size(); start += per_request, ++k) {
    const size_t count = std::min(per_request, documents.size() - start);
    const Chunk chunk(std::span<const ExtractDocument>(documents).subspan(start, count), start,
                      "req-" + std::to_string(k));
    auto result = session->request(chunk.request_id(), {{"documents", chunk.payload()}});
    if (!result) return std::unexpected(result.error());
    // The source ids are checked before anything of this chunk is written.
    if (auto valid = chunk.check_source_ids(); !valid) return std::unexpected(valid.error());

    const json* entities = array_member(*result, "entities");
    const json* edges = array_member(*result, "edges");
    const json* warnings = array_member(*result, "warnings");

    // Each entity is converted, duplicates within the chunk are dropped, and ids already stored
    // are looked up and removed. A stored entity is neither rewritten nor counted.
    if (entities && !entities->empty()) {
      std::vector<PreparedWrite> nodes;
      for (size_t i = 0; i < entities->size(); ++i) {
        auto node = entity_to_node((*entities)[i], chunk, i);
        if (!node) return std::unexpected(node.error());
        nodes.emplace_back(std::move(*node));
      }
      nodes = dedup_prepared_by_logical_id(std::move(nodes));
      std::vector<std::string> ids;
      // Safe to dereference: entity_to_node sets logical_id on every node it returns.
      for (const auto& item : nodes) ids.push_back(*std::get<NodeWrite>(item).logical_id);
      auto existing = read_get_many(ids, ReadView{});
      if (!existing) return std::unexpected(existing.error());
      std::unordered_set<std::string> present;
      for (const auto& record : *existing) {
        if (record) present.insert(record->logical_id);
      }
      std::erase_if(nodes, [&](const PreparedWrite& item) { return present.contains(*std::get<NodeWrite>(item).logical_id); });
      if (!nodes.empty()) {
        if (auto written = write(nodes); !written) return std::unexpected(written.error());
        receipt.nodes_written = saturating_add(receipt.nodes_written, nodes.size());
      }
    }

    if (edges && !edges->empty()) {
      // Endpoints are resolved only against this chunk's entities; with none, every endpoint takes
      // the "entity" default.
      const auto names = entity_name_map(entities ? *entities : json::array());
      std::vector<EdgeInstants> instants;
      std::unordered_set<int64_t> substituted;
      // Every edge's instants are normalized before any edge is built, so one bad timestamp
      // refuses the whole chunk's edges.
      auto normalized = with_writer<void>([&](sql::Connection& conn) -> Result<void> {
        for (const auto& edge : *edges) {
          auto t_valid = normalize_extractor_timestamp(conn, "t_valid", member_or_null(edge, "t_valid"));
          if (!t_valid) return std::unexpected(t_valid.error());
          auto t_invalid = normalize_extractor_timestamp(conn, "t_invalid", member_or_null(edge, "t_invalid"));
          if (!t_invalid) return std::unexpected(t_invalid.error());
          instants.push_back({*t_valid, *t_invalid});
        }
        for (const auto& warning : warnings ? *warnings : json::array()) {
          // Only warnings of kind "temporal_fallback" that carry substituted_t_valid count; a null
          // substituted instant adds nothing to the set.
          if (string_member(warning, "kind") != "temporal_fallback" || !warning.contains("substituted_t_valid")) continue;
          auto instant = normalize_extractor_timestamp(conn, "substituted_t_valid", &warning["substituted_t_valid"]);
          if (!instant) return std::unexpected(instant.error());
          if (*instant) substituted.insert(**instant);
        }
        return {};
      });
      if (!normalized) return std::unexpected(normalized.error());

      const ChunkEdgeContext ctx{chunk, names, substituted, model};
      std::vector<PreparedWrite> items;
      for (size_t i = 0; i < edges->size(); ++i) {
        auto edge = edge_to_write((*edges)[i], i, instants[i], ctx);
        if (!edge) return std::unexpected(edge.error());
        items.emplace_back(std::move(*edge));
      }
      items = dedup_prepared_by_logical_id(std::move(items));
      // Unlike nodes, edges are not looked up in the store first; every edge left after dedup is
      // written and counted.
      if (auto written = write(items); !written) return std::unexpected(written.error());
      receipt.edges_written = saturating_add(receipt.edges_written, items.size());
    }
  }
  // Counts every document given, and is set only after every chunk has succeeded.
  receipt.docs_processed = documents.size();
  return receipt;
}

}  // namespace korvane
