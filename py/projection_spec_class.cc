/*
 * Defines the ProjectionSpec record type and converts it both ways. projection_spec_new checks
 * only argument types and stores the eight fields in Field order. projection_spec_to_engine later
 * runs the value checks and builds the engine's ProjectionSpec, and projection_spec_from_engine
 * builds a record from an engine spec, so read_projections output round-trips. The Field enum
 * indexes both the bound arguments and the stored record fields, so the signature order, the enum,
 * the record's field list and the make_record call must agree.
 */
#include "py/projection_spec_class.h"

#include "py/argument_binder.h"
#include "py/conversions.h"

namespace korvane::py {

namespace {

// These indices serve both the bound arguments and the stored fields.
enum Field : size_t { kName, kRoles, kFts, kFtsTokenizer, kVector, kVectorEmbedder, kDenseReadiness, kSource };

// Only name and roles are required. When omitted, fts and vector become False (through flag) and
// the other options become None.
const Signature kProjectionSpecSignature("ProjectionSpec", {{"name", true},
                                                            {"roles", true},
                                                            {"fts"},
                                                            {"fts_tokenizer", false, true},
                                                            {"vector"},
                                                            {"vector_embedder", false, true},
                                                            {"vector_dense_readiness", false, true},
                                                            {"source", false, true}});

// A sequence of str; a str itself is refused.
PyResult<RecordList> sequence_of_str(PyObject* value, const char* parameter) {
  // A str is refused even though it is a sequence, so roles="searchable" does not split into
  // letters.
  if (PyUnicode_Check(value) || !PySequence_Check(value)) return wrong_type(value, "Sequence[str]", parameter);
  const Py_ssize_t size = PySequence_Size(value);
  if (size < 0) {
    add_note_to_current_exception(std::string("while processing '") + parameter + "'");
    return pending_already_set();
  }
  RecordList out;
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(value, i));
    if (!item) {
      add_note_to_current_exception(std::string("while processing '") + parameter + "'");
      return pending_already_set();
    }
    // Each item must be a str; the first non-str item raises with the parameter's name.
    auto text = argument_str(item.get(), parameter);
    if (!text) return std::unexpected(std::move(text.error()));
    out.items.emplace_back(std::move(*text));
  }
  return out;
}

PyResult<RecordValue> optional_str(const PyRef& value, const char* parameter) {
  if (!value) return RecordValue();
  auto text = argument_str(value.get(), parameter);
  if (!text) return std::unexpected(std::move(text.error()));
  return RecordValue(std::move(*text));
}

// An omitted flag is stored as False, not None, so projection_spec_to_engine can read it with
// std::get<bool>.
PyResult<RecordValue> flag(const PyRef& value, const char* parameter) {
  if (!value) return RecordValue(false);
  auto b = argument_bool(value.get(), parameter);
  if (!b) return std::unexpected(std::move(b.error()));
  return RecordValue(*b);
}

PyObject* projection_spec_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
  // The catch keeps any C++ exception from crossing into the interpreter and reports it as a
  // Fault.
  try {
    auto bound = bind_arguments(kProjectionSpecSignature, args, kwargs);
    if (!bound) return std::move(bound.error()).raise_null();
    const BoundArguments& a = *bound;
    std::vector<RecordValue> fields;
    auto name = argument_str(a[kName].get(), "name");
    if (!name) return std::move(name.error()).raise_null();
    fields.emplace_back(std::move(*name));
    auto roles = sequence_of_str(a[kRoles].get(), "roles");
    if (!roles) return std::move(roles.error()).raise_null();
    fields.emplace_back(std::move(*roles));
    // The five middle fields are handled in Field order, and each parameter name is taken from the
    // signature entry at the same index.
    for (Field field : {kFts, kFtsTokenizer, kVector, kVectorEmbedder, kDenseReadiness}) {
      const char* parameter = kProjectionSpecSignature.parameters()[field].name;
      auto value = field == kFts || field == kVector ? flag(a[field], parameter) : optional_str(a[field], parameter);
      if (!value) return std::move(value.error()).raise_null();
      fields.push_back(std::move(*value));
    }
    // An omitted source stays an empty value (None), while a list becomes a RecordList, so None
    // and [] remain distinct for has_source.
    RecordValue source;
    if (a[kSource]) {
      auto items = sequence_of_str(a[kSource].get(), "source");
      if (!items) return std::move(items.error()).raise_null();
      source = RecordValue(std::move(*items));
    }
    fields.push_back(std::move(source));
    return make_record(kPyProjectionSpec, std::move(fields));
  } catch (...) {
    return PendingError(ExceptionClass::Fault, kEnginePanic).raise_null();
  }
}

std::unexpected<PendingError> invalid_argument(std::string message) {
  return pending(ExceptionClass::InvalidArgumentError, std::move(message));
}

// Returns null when the field holds None instead of a string.
const std::string* text_field(const std::vector<RecordValue>& fields, Field field) {
  return std::get_if<std::string>(&fields[field]);
}

// None yields an empty vector. Items are read with std::get<std::string> because both constructors
// store only strings in these lists.
std::vector<std::string> text_items(const RecordValue& value) {
  std::vector<std::string> out;
  if (const auto* list = std::get_if<RecordList>(&value)) {
    for (const RecordValue& item : list->items) out.push_back(std::get<std::string>(item));
  }
  return out;
}

}  // namespace

const RecordClass kPyProjectionSpec{
    "korvane._korvane.ProjectionSpec",
    "ProjectionSpec(name, roles, fts=False, fts_tokenizer=None, vector=False, vector_embedder=None, "
    "vector_dense_readiness=None, source=None)\n--\n\n"
    "A projection: a value read from node bodies and made filterable, searchable or\n"
    "embedded. Pass a list of them to configure_projections; read_projections\n"
    "returns the declared ones, which can be passed back unchanged.\n"
    "\n"
    "    import korvane\n"
    "\n"
    "    meaning = korvane.ProjectionSpec(\"meaning\", [\"searchable\"], vector=True)\n"
    "    title = korvane.ProjectionSpec(\"title\", [\"filterable\", \"searchable\"], fts=True,\n"
    "                                   source=[\"meta\", \"title\"])\n"
    "\n"
    "Building one checks only the argument types (TypeError); configure_projections\n"
    "checks the rest and raises InvalidArgumentError for an unknown or repeated role,\n"
    "an fts_tokenizer without fts=True, a vector_embedder or vector_dense_readiness\n"
    "without vector=True, or an empty tokenizer or embedder name.",
    {{"name", "A str: the projection's name; also the attribute name its values are stored\n"
              "under, and the body's key read when source is None."},
     {"roles", "A list of str, each \"filterable\" (its values filter searches: the\n"
               "attributes argument), \"rankable\" or \"searchable\" (with fts=True,\n"
               "search_projected_text searches its values; with vector=True, node bodies are\n"
               "embedded for the vector arm)."},
     {"fts", "A bool: whether its values get a full-text index."},
     {"fts_tokenizer", "A str or None: the full-text tokenizer's name; None for the engine's."},
     {"vector", "A bool: whether it turns on the vector arm (embedding of node bodies)."},
     {"vector_embedder", "A str or None: the embedder's name; None for the engine's."},
     {"vector_dense_readiness", "A str or None: set by read_projections, \"unavailable\", \"embedding\" or\n"
                                "\"ready\"; None on a spec you build (leave it so)."},
     {"source", "A list of str or None: the path of the value inside a node body, one object\n"
                "key per item ([\"meta\", \"title\"] reads body[\"meta\"][\"title\"]); None reads\n"
                "the key name."}},
    projection_spec_new};

PyResult<ProjectionSpec> projection_spec_to_engine(PyObject* object, const char* parameter) {
  // A null record type returns the error already pending.
  if (record_type(kPyProjectionSpec) == nullptr) return pending_already_set();
  const auto* fields = record_fields(object, kPyProjectionSpec);
  // Any object that is not this record class, such as a dict, is refused as a wrong type named
  // after the parameter.
  if (fields == nullptr) return wrong_type(object, "ProjectionSpec", parameter);
  const auto& f = *fields;
  const std::string& name = std::get<std::string>(f[kName]);
  const std::string* tokenizer = text_field(f, kFtsTokenizer);
  const std::string* embedder = text_field(f, kVectorEmbedder);
  const std::string* readiness = text_field(f, kDenseReadiness);
  const bool fts = std::get<bool>(f[kFts]);
  const bool vector = std::get<bool>(f[kVector]);
  const std::vector<std::string> roles = text_items(f[kRoles]);
  // has_source separates None, which reads the key name, from a given list, even an empty one.
  const bool has_source = std::holds_alternative<RecordList>(f[kSource]);
  const std::vector<std::string> source = text_items(f[kSource]);
  const std::string projection = "projection " + py::quoted(name) + ": ";

  // 1. NUL checks.
  for (const std::string* text : {&name, tokenizer, embedder}) {
    if (text == nullptr) continue;
    if (auto ok = validate_ffi_string(*text); !ok) return std::unexpected(std::move(ok.error()));
  }
  for (const std::string& item : source) {
    if (auto ok = validate_ffi_string(item); !ok) return std::unexpected(std::move(ok.error()));
  }
  // 2-3. Sub-object options need their sub-object and must not be empty.
  if (tokenizer != nullptr) {
    if (!fts) {
      return invalid_argument(projection +
                              "fts_tokenizer is set but fts is false \u2014 the tokenizer would be silently dropped "
                              "and cannot round-trip; set fts=true or omit fts_tokenizer");
    }
    // An empty name would read back differently, so it is refused rather than stored.
    if (tokenizer->empty()) {
      return invalid_argument(projection +
                              "fts_tokenizer is an empty string, which the engine normalizes to the default and "
                              "cannot round-trip; omit fts_tokenizer for the engine default");
    }
  }
  // Same two rules as for the tokenizer, applied to the embedder and vector.
  if (embedder != nullptr) {
    if (!vector) {
      return invalid_argument(projection +
                              "vector_embedder is set but vector is false \u2014 the embedder would be silently "
                              "dropped and cannot round-trip; set vector=true or omit vector_embedder");
    }
    if (embedder->empty()) {
      return invalid_argument(projection +
                              "vector_embedder is an empty string, which the engine normalizes to the default and "
                              "cannot round-trip; omit vector_embedder for the engine default");
    }
  }
  // 4. Readiness is engine-set read metadata.
  ProjectionSpec spec;
  // Readiness is accepted only with vector=True; projection_spec_from_engine emits readiness only
  // when the spec has vector, so the pair round-trips.
  if (readiness != nullptr) {
    if (auto ok = validate_ffi_string(*readiness); !ok) return std::unexpected(std::move(ok.error()));
    if (!vector) {
      return invalid_argument(projection +
                              "vector_dense_readiness is set but vector is false \u2014 readiness belongs to the "
                              "vector sub-object and cannot round-trip without it; set vector=true or omit "
                              "vector_dense_readiness");
    }
    spec.vector_dense_readiness = dense_readiness_from_str_opt(*readiness);
    // Any word not recognised by dense_readiness_from_str_opt leaves the optional empty and is
    // refused.
    if (!spec.vector_dense_readiness) {
      return invalid_argument(projection + "unknown vector_dense_readiness " + py::quoted(*readiness) +
                              ": expected \"unavailable\", \"embedding\", or \"ready\" (\"pending\" is reserved for "
                              "the admission axis and is never a readiness value). It is engine-set read metadata; "
                              "omit it");
    }
  }
  // 5. Roles: known words, each once.
  for (const std::string& role : roles) {
    if (auto ok = validate_ffi_string(role); !ok) return std::unexpected(std::move(ok.error()));
    const auto parsed = projection_role_from_word(role);
    if (!parsed) {
      return invalid_argument("unknown projection role " + py::quoted(role) +
                              ": expected filterable/rankable/searchable");
    }
    // roles is a set; a second "searchable" fails insert and is refused, because the set would
    // keep only one.
    if (!spec.roles.insert(*parsed).second) {
      return invalid_argument(projection + "role " + py::quoted(role) +
                              " is repeated; roles is a set and duplicates cannot round-trip");
    }
  }
  // 6. The engine's spec.
  spec.name = name;
  // The FtsTarget and VectorTarget exist only when their flag is set; the tokenizer or embedder is
  // carried over when present, otherwise it is left unset for the engine's default.
  if (fts) spec.fts = FtsTarget{tokenizer ? std::optional(*tokenizer) : std::nullopt};
  if (vector) spec.vector = VectorTarget{embedder ? std::optional(*embedder) : std::nullopt};
  // Without a given source list, the engine spec keeps source unset.
  if (has_source) spec.source = source;
  return spec;
}

PyObject* projection_spec_from_engine(const ProjectionSpec& spec) {
  RecordList roles;
  // Roles come back in the set's iteration order, which may differ from the order they were
  // declared in.
  for (ProjectionRole role : spec.roles) roles.items.emplace_back(std::string(projection_role_word(role)));
  RecordValue tokenizer = spec.fts && spec.fts->tokenizer ? RecordValue(*spec.fts->tokenizer) : RecordValue();
  RecordValue embedder = spec.vector && spec.vector->embedder ? RecordValue(*spec.vector->embedder) : RecordValue();
  // Readiness is emitted only when vector is present, matching the rule in
  // projection_spec_to_engine.
  RecordValue readiness = spec.vector && spec.vector_dense_readiness
                              ? RecordValue(std::string(dense_readiness_word(*spec.vector_dense_readiness)))
                              : RecordValue();
  RecordValue source;
  if (spec.source) {
    RecordList items;
    for (const std::string& item : *spec.source) items.items.emplace_back(item);
    source = RecordValue(std::move(items));
  }
  // The field order must follow the Field enum and the signature.
  return make_record(kPyProjectionSpec,
                     {RecordValue(spec.name), RecordValue(std::move(roles)), RecordValue(spec.fts.has_value()),
                      std::move(tokenizer), RecordValue(spec.vector.has_value()), std::move(embedder),
                      std::move(readiness), std::move(source)});
}

}  // namespace korvane::py
