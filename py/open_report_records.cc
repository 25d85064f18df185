#include "py/open_report_records.h"

#include <string>
#include <utility>

namespace korvane::py {

namespace {

constexpr const char* kWitnessSchema = "korvane.tegra-gpu-allocation-witness/v1";
constexpr const char* kSoleGpuConsumerPrecondition =
    "the witness run must be the sole GPU consumer: cuMemGetInfo reports a shared, system-wide counter on an "
    "integrated GPU";

RecordValue u64(uint64_t value) { return RecordValue(value); }
RecordValue text(std::string value) { return RecordValue(std::move(value)); }
RecordValue optional_text(const std::optional<std::string>& value) { return value ? text(*value) : RecordValue(); }

RecordValue effective_device_value(const EffectiveDevice& device) {
  if (!device) return NestedRecord{&kPyEffectiveEmbedDevice, {text("cpu"), RecordValue()}};
  return NestedRecord{&kPyEffectiveEmbedDevice, {text("cuda"), cuda_device_info_value(*device)}};
}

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
  if (value == nullptr || PyDict_SetItemString(dict, key, value) != 0) PyErr_Clear();
  Py_XDECREF(value);
}
PyObject* py_text(const std::string& value) {
  return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "replace");
}

}  // namespace

const RecordClass kPyMigrationStepReport{"korvane._korvane.MigrationStepReport", nullptr,
                                         {"step_id", "duration_ms", "failed"}};
const RecordClass kPyEmbedderIdentity{"korvane._korvane.EmbedderIdentity", nullptr, {"name", "revision", "dimension"}};
const RecordClass kPyCudaDeviceInfo{
    "korvane._korvane.CudaDeviceInfo",
    nullptr,
    {"ordinal", "uuid", "name", "driver_version", "compute_capability", "cuda_toolkit_version"}};
const RecordClass kPyCudaVisibleDevice{"korvane._korvane.CudaVisibleDevice", nullptr,
                                       {"visible_ordinal", "uuid", "name", "compute_capability"}};
const RecordClass kPyEffectiveEmbedDevice{"korvane._korvane.EffectiveEmbedDevice", nullptr, {"kind", "cuda_device"}};
const RecordClass kPyDeviceResolution{"korvane._korvane.DeviceResolution",
                                      nullptr,
                                      {"requested_policy", "cuda_compiled", "effective_device", "visible_cuda_devices",
                                       "selected_cuda_uuid", "reason"}};
const RecordClass kPyGpuAllocationWitness{
    "korvane._korvane.GpuAllocationWitness",
    "The retained korvane.tegra-gpu-allocation-witness/v1 record measured in this process by the running module.\n\n"
    "It carries every number the verdict used, so that a reader re-derives the verdict instead of trusting it: the "
    "raw free-memory samples around the model load, the declared floor they were judged against, and the control "
    "allocation that proves the shared integrated-GPU counter was live and attributable at the time. Byte counts "
    "are exact Python integers; the deltas, signed 128-bit in the engine, are not narrowed.",
    {"schema", "sole_gpu_consumer_precondition", "device_ordinal_requested", "device_ordinal_actual", "device_uuid",
     "device_name", "compute_capability", "free_before_bytes", "free_after_bytes", "total_bytes", "delta_bytes",
     "delta_floor_bytes", "control_allocation_request_bytes", "control_block_count", "control_free_before_bytes",
     "control_free_after_bytes", "control_delta_bytes", "embedded_vector_dim"}};
const RecordClass kPyOpenReport{"korvane._korvane.OpenReport",
                                nullptr,
                                {"schema_version_before", "schema_version_after", "migration_steps",
                                 "embedder_warmup_ms", "query_backend", "default_embedder", "embedder_download_ms",
                                 "embedder_events", "embedder_mean_centering_required", "embedder_mean_vec_pinned",
                                 "dense_disabled", "dense_disabled_reason", "embedder_device_resolution",
                                 "reranker_device_resolution", "embedder_gpu_allocation_witness"}};

RecordValue cuda_device_info_value(const CudaDeviceInfo& info) {
  return NestedRecord{&kPyCudaDeviceInfo,
                      {u64(info.ordinal), optional_text(info.uuid), optional_text(info.name),
                       optional_text(info.driver_version), optional_text(info.compute_capability),
                       optional_text(info.cuda_toolkit_version)}};
}

RecordValue cuda_visible_device_value(const CudaVisibleDevice& device) {
  return NestedRecord{&kPyCudaVisibleDevice,
                      {u64(device.ordinal), text(device.uuid), text(device.name),
                       optional_text(device.compute_capability)}};
}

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
      set_key(dict, "trigger", PyUnicode_FromString("manual"));
    }
  };
  std::visit(Fill{dict}, event);
  return dict;
}

PyObject* open_report_to_py(const OpenReport& report) {
  // The event dicts are made once, here, and kept by the new object.
  RecordList events;
  for (const EmbedderEvent& event : report.embedder_events) {
    PyRef dict = PyRef::steal(embedder_event_to_py(event));
    if (!dict) return nullptr;
    events.items.emplace_back(std::move(dict));
  }
  RecordList steps;
  for (const schema::MigrationStepReport& step : report.migration_steps) {
    steps.items.push_back(NestedRecord{&kPyMigrationStepReport,
                                       {u64(step.step_id), u64(step.duration_ms), RecordValue(step.failed)}});
  }
  const EmbedderIdentity& identity = report.default_embedder;
  RecordValue embedder_resolution =
      report.embedder_device_resolution ? device_resolution_value(*report.embedder_device_resolution) : RecordValue();
  RecordValue reranker_resolution = report.reranker_device_resolution
                                        ? device_resolution_value(*report.reranker_device_resolution)
                                        : RecordValue();
  RecordValue witness = report.embedder_gpu_allocation_witness
                            ? witness_value(*report.embedder_gpu_allocation_witness)
                            : RecordValue();
  RecordValue download = report.embedder_download_ms ? u64(*report.embedder_download_ms) : RecordValue();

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
