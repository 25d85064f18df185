/*
 * Converts the engine's open report into Python objects. Small helpers build nested record values
 * for device resolutions, CUDA devices and the GPU allocation witness, and plain dicts for model
 * file events. The RecordClass definitions name each record's fields and docstrings.
 * open_report_to_py is the entry point: it builds the event dicts first, because making them can
 * fail and it then returns early, and assembles every other field as RecordValue trees for
 * make_record. Each value list carries no field names, so it must follow its RecordClass's field
 * order exactly.
 */
#include "py/open_report_records.h"

#include <string>
#include <utility>

namespace korvane::py {

namespace {

// Written into every witness record as its schema field; the string in kPyGpuAllocationWitness's
// docstring matches it and must be kept in step by hand.
constexpr const char* kWitnessSchema = "korvane.tegra-gpu-allocation-witness/v1";
// Carried inside each witness record, so a reader of a kept witness sees the condition its
// free-memory samples depend on without consulting anything else.
constexpr const char* kSoleGpuConsumerPrecondition =
    "the witness run must be the sole GPU consumer: cuMemGetInfo reports a shared, system-wide counter on an "
    "integrated GPU";

// u64 wraps an unsigned count and text a string moved in. optional_text maps an empty optional to
// the default RecordValue, which the field docstrings describe as None.
RecordValue u64(uint64_t value) { return RecordValue(value); }
RecordValue text(std::string value) { return RecordValue(std::move(value)); }
RecordValue optional_text(const std::optional<std::string>& value) { return value ? text(*value) : RecordValue(); }

// An empty EffectiveDevice stands for the CPU and yields kind "cpu" with a None cuda_device. A set
// one yields kind "cuda" with its probed device as a CudaDeviceInfo record.
RecordValue effective_device_value(const EffectiveDevice& device) {
  if (!device) return NestedRecord{&kPyEffectiveEmbedDevice, {text("cpu"), RecordValue()}};
  return NestedRecord{&kPyEffectiveEmbedDevice, {text("cuda"), cuda_device_info_value(*device)}};
}

// Builds the six DeviceResolution values in declared field order. Each visible device becomes a
// CudaVisibleDevice record. A set reason becomes its code word through fallback_reason_code_word,
// and an unset one becomes None, as when nothing fell back.
RecordValue device_resolution_value(const DeviceResolutionRecord& record) {
  RecordList visible;
  for (const CudaVisibleDevice& device : record.visible_cuda_devices) {
    visible.items.push_back(cuda_visible_device_value(device));
  }
  RecordValue reason = record.reason ? text(fallback_reason_code_word(*record.reason)) : RecordValue();
  return NestedRecord{&kPyDeviceResolution,
                      {text(device_policy_text(record.requested_policy)), RecordValue(record.cuda_compiled),
                       effective_device_value(record.effective_device), RecordValue(std::move(visible)),
                       optional_text(record.selected_cuda_uuid), std::move(reason)}};
}

// Eighteen values, one for each kPyGpuAllocationWitness field in order. The first two are the
// constants above, not measurements. The two deltas go through RecordValue directly instead of u64
// because they may be negative.
RecordValue witness_value(const GpuAllocationWitness& w) {
  return NestedRecord{&kPyGpuAllocationWitness,
                      {text(kWitnessSchema), text(kSoleGpuConsumerPrecondition), u64(w.device_ordinal_requested),
                       u64(w.device_ordinal_actual), text(w.device_uuid), text(w.device_name),
                       text(w.compute_capability), u64(w.free_before_bytes), u64(w.free_after_bytes),
                       u64(w.total_bytes), RecordValue(w.delta_bytes), u64(w.delta_floor_bytes),
                       u64(w.control_allocation_request_bytes), u64(w.control_block_count),
                       u64(w.control_free_before_bytes), u64(w.control_free_after_bytes),
                       RecordValue(w.control_delta_bytes), u64(w.embedded_vector_dim)}};
}

// Sets one key of an event dict; a key that cannot be stored is skipped.
void set_key(PyObject* dict, const char* key, PyObject* value) {
  // Takes ownership of value. A null value from a failed creation, or a failed store, clears the
  // pending error. The dict is then still returned, only without that key.
  if (value == nullptr || PyDict_SetItemString(dict, key, value) != 0) PyErr_Clear();
  // Drops the creator's reference; a stored value lives on through the reference the dict took.
  Py_XDECREF(value);
}
// Invalid UTF-8 in a file name, URL or path becomes replacement characters instead of failing the
// whole event.
PyObject* py_text(const std::string& value) {
  return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
}

}  // namespace

// The field order here must match the three values open_report_to_py builds for each step:
// step_id, duration_ms, failed.
const RecordClass kPyMigrationStepReport{
    "korvane._korvane.MigrationStepReport",
    "One schema migration step that opening the file applied: an item of\n"
    "OpenReport.migration_steps.",
    {{"step_id", "An int: the schema version the step leads to."},
     {"duration_ms", "An int or None: how long the step took, in milliseconds."},
     {"failed", "A bool: whether the step failed (an open whose step fails raises\n"
                "MigrationError)."}}};
// Filled from report.default_embedder inside open_report_to_py, in the order name, revision,
// dimension.
const RecordClass kPyEmbedderIdentity{
    "korvane._korvane.EmbedderIdentity",
    "An embedder's identity: OpenReport.default_embedder, the one the opening\n"
    "compared with the identity stored in the file (vectors of another embedder are\n"
    "not mixed in).",
    {{"name", "A str: the embedder's name, e.g. \"korvane-bge-small-en-v1.5\"."},
     {"revision", "A str: the model revision."},
     {"dimension", "An int: the length of its vectors (384 for the default embedder)."}}};
// Six fields, filled in this order by cuda_device_info_value.
const RecordClass kPyCudaDeviceInfo{
    "korvane._korvane.CudaDeviceInfo",
    "A probed CUDA device: EffectiveEmbedDevice.cuda_device when a model runs on one.",
    {{"ordinal", "An int: the device's CUDA ordinal."},
     {"uuid", "A str or None: the device's UUID."},
     {"name", "A str or None: the device's name."},
     {"driver_version", "Always None (not probed)."},
     {"compute_capability", "A str or None: the compute capability, e.g. \"8.7\"."},
     {"cuda_toolkit_version", "Always None (not probed)."}}};
// Four fields, filled in this order by cuda_visible_device_value.
const RecordClass kPyCudaVisibleDevice{
    "korvane._korvane.CudaVisibleDevice",
    "A CUDA device the driver lists: an item of DeviceResolution.visible_cuda_devices.",
    {{"visible_ordinal", "An int: the device's CUDA ordinal."},
     {"uuid", "A str: the device's UUID."},
     {"name", "A str: the device's name."},
     {"compute_capability", "A str or None: the compute capability, e.g. \"8.7\"."}}};
// Two fields, filled by effective_device_value; cuda_device is None exactly when kind is "cpu".
const RecordClass kPyEffectiveEmbedDevice{
    "korvane._korvane.EffectiveEmbedDevice",
    "Where a model runs: DeviceResolution.effective_device (for the sentence\n"
    "embedder and for the cross-encoder alike).",
    {{"kind", "A str: \"cpu\" or \"cuda\"."},
     {"cuda_device", "A CudaDeviceInfo for \"cuda\", None for \"cpu\"."}}};
// Six fields, filled in this order by device_resolution_value.
const RecordClass kPyDeviceResolution{
    "korvane._korvane.DeviceResolution",
    "How a device policy was resolved at open: OpenReport.embedder_device_resolution\n"
    "(from KORVANE_EMBED_DEVICE) and OpenReport.reranker_device_resolution (from\n"
    "KORVANE_RERANK_DEVICE).",
    {{"requested_policy", "A str: the policy asked for, \"auto\", \"cpu\" or \"cuda:N\"."},
     {"cuda_compiled", "A bool: whether this build can run models on CUDA (False here)."},
     {"effective_device", "An EffectiveEmbedDevice: where the model runs."},
     {"visible_cuda_devices", "A list of CudaVisibleDevice: the devices the driver listed."},
     {"selected_cuda_uuid", "A str or None: the UUID of the device chosen."},
     {"reason", "A str or None: why \"auto\" fell back to the CPU: \"cuda_not_compiled\",\n"
                "\"no_visible_cuda_device\", \"cuda_incompatible\", \"cuda_probe_failed\" or (embedder\n"
                "only) \"arm64_sbsa_unsupported\"; None when nothing fell back."}}};
// Its eighteen fields must keep the order of witness_value's list.
const RecordClass kPyGpuAllocationWitness{
    "korvane._korvane.GpuAllocationWitness",
    "The retained korvane.tegra-gpu-allocation-witness/v1 record measured in this process by the running module.\n\n"
    "It carries every number the verdict used, so that a reader re-derives the verdict instead of trusting it: the "
    "raw free-memory samples around the model load, the declared floor they were judged against, and the control "
    "allocation that proves the shared integrated-GPU counter was live and attributable at the time. Byte counts "
    "are exact Python integers; the deltas, signed 128-bit in the engine, are not narrowed.\n\n"
    "OpenReport.embedder_gpu_allocation_witness, when KORVANE_GPU_ALLOCATION_WITNESS\n"
    "asked for one at open.",
    {{"schema", "A str: \"korvane.tegra-gpu-allocation-witness/v1\"."},
     {"sole_gpu_consumer_precondition", "A str: the condition the measurement holds under (the witness run is the\n"
                                        "only GPU consumer)."},
     {"device_ordinal_requested", "An int: the CUDA ordinal the embed device policy resolved to."},
     {"device_ordinal_actual", "An int: the ordinal the model was loaded on."},
     {"device_uuid", "A str: the probed device's UUID."},
     {"device_name", "A str: the probed device's name."},
     {"compute_capability", "A str: the probed device's compute capability."},
     {"free_before_bytes", "An int: free device memory before the model load."},
     {"free_after_bytes", "An int: free device memory after it."},
     {"total_bytes", "An int: the device's total memory."},
     {"delta_bytes", "An int: free_before_bytes minus free_after_bytes (may be negative)."},
     {"delta_floor_bytes", "An int: the least drop the load had to cause."},
     {"control_allocation_request_bytes", "An int: the size of one control block."},
     {"control_block_count", "An int: the control blocks held when the counter moved."},
     {"control_free_before_bytes", "An int: free memory before the deciding control block."},
     {"control_free_after_bytes", "An int: free memory after it."},
     {"control_delta_bytes", "An int: control_free_before_bytes minus control_free_after_bytes."},
     {"embedded_vector_dim", "An int: the length of the vector the witness embedded (384)."}}};
// Fifteen fields, matched by position to the list passed to make_record at the end of
// open_report_to_py. Adding a field means adding a value there at the same place.
const RecordClass kPyOpenReport{
    "korvane._korvane.OpenReport",
    "What opening the engine did, as Engine.open_report() returns it: the schema\n"
    "versions and migration steps, the embedder identity, model download and cache\n"
    "events, the dense-arm state and where the models run. The values are those of\n"
    "the opening; they do not change afterwards (Engine.dense_disabled() tells the\n"
    "live state).",
    {{"schema_version_before", "An int: the file's schema version before the opening (0 for a new file)."},
     {"schema_version_after", "An int: its schema version after the migrations."},
     {"migration_steps", "A list of MigrationStepReport: the steps applied by this opening, in order\n"
                         "(empty when the file was up to date)."},
     {"embedder_warmup_ms", "An int: milliseconds spent warming up the embedder (as a rule 0)."},
     {"query_backend", "A str: the query back-end, \"korvane-query + sqlite-vec\"."},
     {"default_embedder", "An EmbedderIdentity: the identity compared with the one stored in the file."},
     {"embedder_download_ms", "An int or None: milliseconds spent downloading model files; None when\n"
                              "nothing was downloaded."},
     {"embedder_events", "A list of dict, one per model file event, each with a \"kind\" key:\n"
                         "\"DefaultEmbedderDownload\" (file, url, bytes, sha256, cache_path,\n"
                         "duration_ms), \"DefaultEmbedderCacheHit\" (file, sha256, cache_path),\n"
                         "\"MeanVecPinned\" and \"MeanVecRecomputed\" (dim, doc_count; trigger)."},
     {"embedder_mean_centering_required", "A bool: whether the embedder's vectors are centred by a mean vector\n"
                                          "(the default embedder's are)."},
     {"embedder_mean_vec_pinned", "A bool: whether that mean vector was pinned at open (it is pinned once\n"
                                  "256 vectors exist)."},
     {"dense_disabled", "A bool: True when the opening disabled the vector arm (its self-check found\n"
                        "stored vectors that do not match the embedder); search then raises\n"
                        "VectorEquivalenceMismatchError, search_text_only still answers."},
     {"dense_disabled_reason", "A str or None: why the vector arm was disabled."},
     {"embedder_device_resolution", "A DeviceResolution, or None when the engine was opened without the default\n"
                                    "embedder."},
     {"reranker_device_resolution", "A DeviceResolution for the cross-encoder, or None."},
     {"embedder_gpu_allocation_witness", "A GpuAllocationWitness, or None when none was taken."}}};

// Each optional string becomes None when empty, while ordinal is always an int.
RecordValue cuda_device_info_value(const CudaDeviceInfo& info) {
  return NestedRecord{&kPyCudaDeviceInfo,
                      {u64(info.ordinal), optional_text(info.uuid), optional_text(info.name),
                       optional_text(info.driver_version), optional_text(info.compute_capability),
                       optional_text(info.cuda_toolkit_version)}};
}

// uuid and name are required strings here, unlike in CudaDeviceInfo; only compute_capability can
// be None.
RecordValue cuda_visible_device_value(const CudaVisibleDevice& device) {
  return NestedRecord{&kPyCudaVisibleDevice,
                      {u64(device.ordinal), text(device.uuid), text(device.name),
                       optional_text(device.compute_capability)}};
}

// Returns a new dict, or nullptr with the error set only when the dict itself cannot be made. A
// key that fails is skipped by set_key, so a returned dict may lack keys but leaves no error
// pending.
PyObject* embedder_event_to_py(const EmbedderEvent& event) {
  PyObject* dict = PyDict_New();
  if (dict == nullptr) return nullptr;
  struct Fill {
    PyObject* dict;
    void operator()(const DefaultEmbedderDownload& e) const {
      set_key(dict, "kind", PyUnicode_FromString("DefaultEmbedderDownload"));
      set_key(dict, "file", py_text(e.file));
      set_key(dict, "url", py_text(e.url));
      set_key(dict, "bytes", PyLong_FromUnsignedLongLong(e.bytes));
      set_key(dict, "sha256", py_text(e.sha256));
      set_key(dict, "cache_path", py_text(e.cache_path));
      set_key(dict, "duration_ms", PyLong_FromUnsignedLongLong(e.duration_ms));
    }
    void operator()(const DefaultEmbedderCacheHit& e) const {
      set_key(dict, "kind", PyUnicode_FromString("DefaultEmbedderCacheHit"));
      set_key(dict, "file", py_text(e.file));
      set_key(dict, "sha256", py_text(e.sha256));
      set_key(dict, "cache_path", py_text(e.cache_path));
    }
    void operator()(const MeanVecPinned& e) const {
      set_key(dict, "kind", PyUnicode_FromString("MeanVecPinned"));
      set_key(dict, "dim", PyLong_FromUnsignedLong(e.dim));
      set_key(dict, "doc_count", PyLong_FromUnsignedLongLong(e.doc_count));
    }
    void operator()(const MeanVecRecomputed& e) const {
      set_key(dict, "kind", PyUnicode_FromString("MeanVecRecomputed"));
      set_key(dict, "dim", PyLong_FromUnsignedLong(e.dim));
      set_key(dict, "doc_count", PyLong_FromUnsignedLongLong(e.doc_count));
      // trigger is always "manual"; it is not read from the event.
      set_key(dict, "trigger", PyUnicode_FromString("manual"));
    }
  };
  // std::visit calls the operator() matching the event's alternative, and each one writes its
  // "kind" key first.
  std::visit(Fill{dict}, event);
  return dict;
}

// Returns a new OpenReport record, or nullptr with an error set when an event dict cannot be made.
PyObject* open_report_to_py(const OpenReport& report) {
  // The event dicts are made once, here, and kept by the new object.
  RecordList events;
  for (const EmbedderEvent& event : report.embedder_events) {
    // A null dict returns at once; the PyRefs already stored in events release the earlier dicts.
    PyRef dict = PyRef::steal(embedder_event_to_py(event));
    if (!dict) return nullptr;
    events.items.emplace_back(std::move(dict));
  }
  RecordList steps;
  for (const schema::MigrationStepReport& step : report.migration_steps) {
    // Three values per step, in kPyMigrationStepReport's field order.
    steps.items.push_back(NestedRecord{&kPyMigrationStepReport,
                                       {u64(step.step_id), u64(step.duration_ms), RecordValue(step.failed)}});
  }
  const EmbedderIdentity& identity = report.default_embedder;
  // Each optional part becomes the default RecordValue, read as None, when absent. For example, an
  // engine opened without the default embedder has no embedder_device_resolution, so that field
  // reads None.
  RecordValue embedder_resolution =
      report.embedder_device_resolution ? device_resolution_value(*report.embedder_device_resolution) : RecordValue();
  RecordValue reranker_resolution = report.reranker_device_resolution
                                        ? device_resolution_value(*report.reranker_device_resolution)
                                        : RecordValue();
  RecordValue witness = report.embedder_gpu_allocation_witness
                            ? witness_value(*report.embedder_gpu_allocation_witness)
                            : RecordValue();
  // None only when nothing was downloaded; a download that took 0 ms still reports 0, not None.
  RecordValue download = report.embedder_download_ms ? u64(*report.embedder_download_ms) : RecordValue();

  // Steps and events are moved into the record, and the event dicts' references go with them.
  return make_record(
      kPyOpenReport,
      {u64(report.schema_version_before), u64(report.schema_version_after), RecordValue(std::move(steps)),
       u64(report.embedder_warmup_ms), text(report.query_backend),
       NestedRecord{&kPyEmbedderIdentity, {text(identity.name), text(identity.revision), u64(identity.dimension)}},
       std::move(download), RecordValue(std::move(events)), RecordValue(report.embedder_mean_centering_required),
       RecordValue(report.embedder_mean_vec_pinned), RecordValue(report.dense_disabled),
       optional_text(report.dense_disabled_reason), std::move(embedder_resolution), std::move(reranker_resolution),
       std::move(witness)});
}

}  // namespace korvane::py
