/*
 * Binds the Engine methods that hand work to an outside program. Each entry binds its arguments
 * against a Signature and turns the Python lists into engine vectors. It then runs the engine
 * operation through call_engine, with those vectors and a snapshot of the process environment
 * moved into the closure, so the engine call holds none of Python's objects. The engine's receipt
 * becomes one of the two record classes defined here, filled in the order their field lists give.
 * A failure at any step returns nullptr with a Python exception set, and later steps do not run.
 */
#include "py/provider_methods.h"

#include <string>
#include <utility>
#include <vector>

#include "py/argument_binder.h"
#include "py/calling_convention.h"
#include "py/conversions.h"
#include "platform/process/environment.h"

namespace korvane::py {

// The three field names line up, in order, with the three values ingest_receipt_to_py passes, so
// adding or reordering a field needs the same change there.
const RecordClass kPyIngestWithExtractorReceipt{
    "korvane._korvane.IngestWithExtractorReceipt",
    "The receipt of an ingest through a caller-supplied extractor: what\n"
    "Engine.ingest_with_extractor returns.",
    {{"nodes_written", "An int: nodes written from the extractor's entities."},
     {"edges_written", "An int: edges written from its relations."},
     {"docs_processed", "An int: the documents sent to it."}}};

// Five fields, filled by position by consolidate_receipt_to_py in this same order.
const RecordClass kPyConsolidateReceipt{
    "korvane._korvane.ConsolidateReceipt",
    "The receipt of a consolidation through a caller-supplied language model: what\n"
    "Engine.consolidate_with_provider returns.",
    {{"clusters_processed", "An int: clusters of competing edges sent to the consolidator."},
     {"edges_examined", "An int: edges in those clusters."},
     {"edges_kept", "An int: edges it kept."},
     {"edges_invalidated", "An int: edges it invalidated (given a t_invalid, the end of their validity)."},
     {"edges_superseded", "An int: edges it superseded by another."}}};

namespace {

const Signature kIngest("ingest_with_extractor", {{"cmd", true}, {"documents", true}});
const Signature kConsolidate("consolidate_with_provider", {{"cmd", true}, {"axes", true}});
const Signature kAttachLogger("attach_logging_subscriber",
                              {{"logger", true}, {"heartbeat_interval_ms", false, true}});

// Takes the documents by value so each id and body is moved, not copied, into the engine's type;
// the input's strings are left moved-from.
std::vector<ExtractDocument> engine_documents(std::vector<ExtractorDocument> documents) {
  std::vector<ExtractDocument> out;
  out.reserve(documents.size());
  for (auto& d : documents) out.push_back({std::move(d.source_doc_id), std::move(d.body)});
  return out;
}

// Makes the same move-only conversion for consolidation axes, keeping each subject_logical_id
// paired with its relation.
std::vector<ConsolidateAxis> engine_axes(std::vector<ConsolidationAxis> axes) {
  std::vector<ConsolidateAxis> out;
  out.reserve(axes.size());
  for (auto& a : axes) out.push_back({std::move(a.subject_logical_id), std::move(a.relation)});
  return out;
}

PyObject* ingest_receipt_to_py(const IngestWithExtractorReceipt& r) {
  return make_record(kPyIngestWithExtractorReceipt,
                     {RecordValue(r.nodes_written), RecordValue(r.edges_written), RecordValue(r.docs_processed)});
}

PyObject* consolidate_receipt_to_py(const ConsolidateReceipt& r) {
  return make_record(kPyConsolidateReceipt,
                     {RecordValue(r.clusters_processed), RecordValue(r.edges_examined), RecordValue(r.edges_kept),
                      RecordValue(r.edges_invalidated), RecordValue(r.edges_superseded)});
}

}  // namespace

// Both arguments are checked as lists before either's elements are translated, so a non-list
// documents raises even when cmd's items are bad.
PyObject* engine_ingest_with_extractor(const std::shared_ptr<Engine>& engine, PyObject* args, PyObject* kwargs) {
  BoundArguments b;
  KORVANE_ARG(b, bind_arguments(kIngest, args, kwargs));
  PyObject* cmd_list = nullptr;
  PyObject* document_list = nullptr;
  KORVANE_ARG(cmd_list, argument_list(b[0].get(), "cmd"));
  KORVANE_ARG(document_list, argument_list(b[1].get(), "documents"));
  std::vector<std::string> cmd;
  std::vector<ExtractorDocument> documents;
  KORVANE_ARG(cmd, translate_command(cmd_list));
  KORVANE_ARG(documents, translate_documents(document_list));
  // The environment the child gets is copied here, interpreter lock held: no engine thread
  // reads this process's own, which Python threads change under that lock.
  auto receipt = call_engine(engine, [cmd = std::move(cmd), documents = engine_documents(std::move(documents)),
                                      environment = process::Environment::capture()](
                                         Engine& e, const time::Interruption& i) {
    return e.ingest_with_extractor(cmd, documents, i, environment);
  });
  // An engine failure becomes the raised Python exception and nullptr, and no receipt object is
  // built.
  if (!receipt) return std::move(receipt.error()).raise_null();
  return ingest_receipt_to_py(*receipt);
}

PyObject* engine_consolidate_with_provider(const std::shared_ptr<Engine>& engine, PyObject* args,
                                           PyObject* kwargs) {
  BoundArguments b;
  KORVANE_ARG(b, bind_arguments(kConsolidate, args, kwargs));
  PyObject* cmd_list = nullptr;
  PyObject* axis_list = nullptr;
  KORVANE_ARG(cmd_list, argument_list(b[0].get(), "cmd"));
  KORVANE_ARG(axis_list, argument_list(b[1].get(), "axes"));
  std::vector<std::string> cmd;
  std::vector<ConsolidationAxis> axes;
  KORVANE_ARG(cmd, translate_command(cmd_list));
  KORVANE_ARG(axes, translate_axes(axis_list));
  // The environment is copied here while the interpreter lock is held, for the same reason as in
  // ingest_with_extractor.
  auto receipt = call_engine(engine, [cmd = std::move(cmd), axes = engine_axes(std::move(axes)),
                                      environment = process::Environment::capture()](
                                         Engine& e, const time::Interruption& i) {
    return e.consolidate_with_provider(cmd, axes, i, environment);
  });
  if (!receipt) return std::move(receipt.error()).raise_null();
  return consolidate_receipt_to_py(*receipt);
}

// Only checks its arguments: nothing is registered with the engine and the logger is
// never called.
PyObject* engine_attach_logging_subscriber(const std::shared_ptr<Engine>&, PyObject* args, PyObject* kwargs) {
  BoundArguments b;
  KORVANE_ARG(b, bind_arguments(kAttachLogger, args, kwargs));
  // heartbeat_interval_ms is optional. When it is given, it must still pass argument_u64, so a
  // value that function rejects raises even though the value is then dropped.
  if (b[1]) {
    uint64_t ignored = 0;
    KORVANE_ARG(ignored, argument_u64(b[1].get(), "heartbeat_interval_ms"));
    (void)ignored;
  }
  Py_RETURN_NONE;
}


}  // namespace korvane::py
