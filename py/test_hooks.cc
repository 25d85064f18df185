/*
 * Test-only functions of the Python module, added only when the environment variable
 * KORVANE_TEST_HOOKS is exactly "1". They raise any engine or open error built from a code name
 * and a payload tuple, and throw inside call_engine and call_open. They also hold an engine call
 * on a descriptor handshake, install engine callbacks that fail erasure steps or send a signal
 * when a lock is taken, run single argument conversions, and build sample records. Others repoint
 * where the default embedder and the cross-encoder are fetched from. Every hook defined here runs
 * inside guarded_entry and reports failure as a Python exception with nullptr returned.
 */
#include "py/test_hooks.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "embedder/bge_embedder.h"
#include "embedder/loader.h"
#include "embedder/reranker_files.h"
#include "py/argument_binder.h"
#include "py/calling_convention.h"
#include "py/conversions.h"
#include "py/engine_class.h"
#include "py/engine_error_mapping.h"
#include "py/open_report_records.h"
#include "py/entry_point.h"
#include "py/projection_spec_class.h"
#include "py/read_records.h"
#include "py/read_view_class.h"
#include "py/test_disk_faults.h"

namespace korvane::py {

namespace {

// Sets ValueError and returns nullptr, so a hook can return its result in one step.
PyObject* value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  return nullptr;
}

// An unknown word gives nullopt, which the callers turn into ValueError.
std::optional<LifecycleState> state_word(const char* word) { return lifecycle_state_from_word(word); }

// Tries each of the three id spaces by name and gives nullopt for any other word.
std::optional<IdSpace> space_word(std::string_view word) {
  for (IdSpace space : {IdSpace::Logical, IdSpace::Content, IdSpace::Passage}) {
    if (id_space_name(space) == word) return space;
  }
  return std::nullopt;
}

// Matches the word against the code word of each of the five fallback reasons.
std::optional<DeviceFallbackReason> reason_word(std::string_view word) {
  for (auto reason : {DeviceFallbackReason::CudaNotCompiled, DeviceFallbackReason::NoVisibleCudaDevice,
                      DeviceFallbackReason::CudaIncompatible, DeviceFallbackReason::CudaProbeFailed,
                      DeviceFallbackReason::Arm64SbsaUnsupported}) {
    if (word == fallback_reason_code_word(reason)) return reason;
  }
  return std::nullopt;
}

// (kind, value-or-ordinal[, reason]) of a device policy error: kinds "invalid_policy",
// "cuda_not_compiled", "cuda_unavailable".
std::optional<DevicePolicyErrorRecord> policy_record(PyObject* payload) {
  const char* kind = nullptr;
  PyObject* second = nullptr;
  const char* reason = nullptr;
  // The payload is a kind text, any object, and then an optional reason text.
  if (!PyArg_ParseTuple(payload, "sO|s", &kind, &second, &reason)) return std::nullopt;
  const std::string_view k = kind;
  if (k == "invalid_policy") {
    // For invalid_policy the second item is the policy value and must be a str; any reason given
    // is ignored.
    auto value = argument_str(second, "value");
    if (!value) {
      std::move(value.error()).raise();
      return std::nullopt;
    }
    return DevicePolicyErrorRecord::invalid_policy(*value);
  }
  // Every other kind reads the second item as a non-negative int. This conversion runs before the
  // kind is checked, so an unknown kind with a non-int second item raises the conversion error
  // rather than the ValueError below.
  const unsigned long long ordinal = PyLong_AsUnsignedLongLong(second);
  if (PyErr_Occurred()) return std::nullopt;
  if (k == "cuda_not_compiled") return DevicePolicyErrorRecord::cuda_not_compiled(ordinal);
  // cuda_unavailable needs a reason that matches a known code word; without one, or with an
  // unknown kind, the result is ValueError.
  auto parsed = reason != nullptr ? reason_word(reason) : std::nullopt;
  if (k != "cuda_unavailable" || !parsed) {
    value_error("unknown policy error kind or reason");
    return std::nullopt;
  }
  return DevicePolicyErrorRecord::cuda_unavailable(ordinal, *parsed);
}

// A new tuple of every item but the first; with only one item it is empty.
PyObject* tail_of(PyObject* args) { return PyTuple_GetSlice(args, 1, PyTuple_Size(args)); }

// Builds the EngineError named by code from payload, with each code taking its own payload shape.
// When the payload or a word in it does not fit, it returns nullopt with a Python error set.
std::optional<EngineError> engine_error_from(const std::string& code, PyObject* payload) {
  const char* a = nullptr;
  const char* b = nullptr;
  if (code == "RerankerDevicePolicyError") {
    auto record = policy_record(payload);
    if (!record) return std::nullopt;
    RerankerDevicePolicyError error;
    // Only the DevicePolicyErrorRecord part is assigned; any members that
    // RerankerDevicePolicyError adds keep their defaults.
    static_cast<DevicePolicyErrorRecord&>(error) = *record;
    return EngineError::reranker_device_policy(error);
  }
  if (code == "EmbedderRequiredError") {
    PyObject* remediations = nullptr;
    const char *details_code = nullptr, *operation = nullptr, *state = nullptr, *url = nullptr;
    // The payload is a list of remediations and then four texts: details code, operation, state
    // and URL, in that order.
    if (!PyArg_ParseTuple(payload, "O!ssss", &PyList_Type, &remediations, &details_code, &operation, &state, &url)) {
      return std::nullopt;
    }
    // translate_command converts the list the same way as the "command" conversion rule below.
    auto items = translate_command(remediations);
    if (!items) {
      std::move(items.error()).raise();
      return std::nullopt;
    }
    return EngineError::embedder_required(EmbedderRequiredDetails{*items, details_code, operation, state, url});
  }
  if (code == "EmbedderDimensionMismatchError") {
    unsigned int stored = 0, supplied = 0;
    if (!PyArg_ParseTuple(payload, "II", &stored, &supplied)) return std::nullopt;
    return EngineError::dimension_mismatch(stored, supplied);
  }
  // The three one-text codes share their parsing, and the text becomes the filter, argument or
  // equivalence message.
  if (code == "InvalidFilterError" || code == "InvalidArgumentError" || code == "VectorEquivalenceMismatchError") {
    if (!PyArg_ParseTuple(payload, "s", &a)) return std::nullopt;
    if (code == "InvalidFilterError") return EngineError::invalid_filter(a);
    if (code == "InvalidArgumentError") return EngineError::invalid_argument(a);
    return EngineError::vector_equivalence_mismatch(a);
  }
  if (code == "IllegalTransitionError") {
    if (!PyArg_ParseTuple(payload, "ss", &a, &b)) return std::nullopt;
    // Both words must name lifecycle states; an unknown from-state gives ValueError even when the
    // to-state is known.
    auto from = state_word(a), to = state_word(b);
    if (!from || !to) {
      value_error("unknown lifecycle state");
      return std::nullopt;
    }
    return EngineError::illegal_transition(*from, *to);
  }
  if (code == "NotLifecycleAddressableError") {
    if (!PyArg_ParseTuple(payload, "s", &a)) return std::nullopt;
    auto space = space_word(a);
    if (!space) {
      value_error("unknown id space");
      return std::nullopt;
    }
    return EngineError::not_lifecycle_addressable(*space);
  }
  // Two texts each, passed in order to the matching constructor.
  if (code == "ErasureIncompleteError" || code == "ProjectionDestructiveError") {
    if (!PyArg_ParseTuple(payload, "ss", &a, &b)) return std::nullopt;
    if (code == "ErasureIncompleteError") return EngineError::erasure_incomplete(a, b);
    return EngineError::projection_destructive(a, b);
  }
  // A variant without data, with its detail when one is given.
  for (size_t i = 0; i < kEngineErrorVariants; ++i) {
    // Codes handled above never reach this scan. Any other name is matched against every ErrorCode
    // by index; a payload of nothing gives the plain error, and one text gives the error with that
    // detail.
    if (error_code_name(static_cast<ErrorCode>(i)) == code) {
      if (!PyArg_ParseTuple(payload, "|s", &a)) return std::nullopt;
      if (a != nullptr) return EngineError::with_detail(static_cast<ErrorCode>(i), a);
      return EngineError(static_cast<ErrorCode>(i));
    }
  }
  value_error("unknown engine error code " + code);
  return std::nullopt;
}

// Builds the EngineOpenError variant named by variant from payload in the same way; on a mismatch
// it returns nullopt with a Python error set.
std::optional<EngineOpenError> open_error_from(const std::string& variant, PyObject* payload) {
  const char *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
  unsigned int x = 0, y = 0, z = 0;
  if (variant == "DatabaseLocked") {
    PyObject* pid = nullptr;
    if (!PyArg_ParseTuple(payload, "O", &pid)) return std::nullopt;
    // None gives a lock with no known pid.
    if (pid == Py_None) return DatabaseLocked{std::nullopt};
    const unsigned long value = PyLong_AsUnsignedLong(pid);
    if (PyErr_Occurred()) return std::nullopt;
    return DatabaseLocked{static_cast<uint32_t>(value)};
  }
  if (variant == "Corruption") {
    if (!PyArg_ParseTuple(payload, "s|s", &a, &b)) return std::nullopt;
    // The first text must name one of the four open stages; the second, when given, becomes the
    // corruption's path.
    for (auto stage : {OpenStage::WalReplay, OpenStage::HeaderProbe, OpenStage::SchemaProbe,
                       OpenStage::EmbedderIdentity}) {
      if (open_stage_name(stage) != a) continue;
      Corruption corruption = Corruption::of_stage(stage, 11);
      if (b != nullptr) corruption.path = b;
      return corruption;
    }
    value_error("unknown open stage");
    return std::nullopt;
  }
  if (variant == "IncompatibleSchemaVersion") {
    // Two unsigned ints; MigrationFailed below takes three, and the two embedder variants take
    // four texts or two ints.
    if (!PyArg_ParseTuple(payload, "II", &x, &y)) return std::nullopt;
    return IncompatibleSchemaVersion{x, y};
  }
  if (variant == "MigrationFailed") {
    if (!PyArg_ParseTuple(payload, "III", &x, &y, &z)) return std::nullopt;
    return MigrationFailed{x, y, z};
  }
  if (variant == "EmbedderIdentityMismatch") {
    if (!PyArg_ParseTuple(payload, "ssss", &a, &b, &c, &d)) return std::nullopt;
    return EmbedderIdentityMismatch{a, b, c, d};
  }
  if (variant == "EmbedderDimensionMismatch") {
    if (!PyArg_ParseTuple(payload, "II", &x, &y)) return std::nullopt;
    return EmbedderDimensionMismatch{x, y};
  }
  if (variant == "EmbedderLoad" || variant == "Io") {
    if (!PyArg_ParseTuple(payload, "s", &a)) return std::nullopt;
    if (variant == "Io") return OpenIo{a};
    return EmbedderLoad{a};
  }
  // These take the same payload as policy_record, and the variant picks which error type gets the
  // record.
  if (variant == "EmbedDevicePolicy" || variant == "RerankerDevicePolicy") {
    auto record = policy_record(payload);
    if (!record) return std::nullopt;
    if (variant == "EmbedDevicePolicy") {
      EmbedDevicePolicyError error;
      static_cast<DevicePolicyErrorRecord&>(error) = *record;
      return error;
    }
    RerankerDevicePolicyError error;
    static_cast<DevicePolicyErrorRecord&>(error) = *record;
    return error;
  }
  value_error("unknown open error variant " + variant);
  return std::nullopt;
}

PyObject* raise_engine_error_hook(PyObject*, PyObject* args) {
  return guarded_entry([&]() -> PyObject* {
    // Needs at least the code name; everything after it is the payload.
    if (PyTuple_Size(args) < 1) return value_error("a code name is needed");
    auto code = argument_str(PyTuple_GetItem(args, 0), "code_name");
    if (!code) return std::move(code.error()).raise_null();
    // tail_of returns a new reference, so it is stolen; nullptr means the slice failed with an
    // error set.
    PyRef payload = PyRef::steal(tail_of(args));
    if (!payload) return nullptr;
    auto error = engine_error_from(*code, payload.get());
    if (!error) return nullptr;
    // The built error leaves through engine_error_to_py and raise_null, like the argument failures
    // above.
    return engine_error_to_py(std::move(*error)).raise_null();
  });
}

PyObject* raise_open_error_hook(PyObject*, PyObject* args) {
  return guarded_entry([&]() -> PyObject* {
    if (PyTuple_Size(args) < 1) return value_error("a variant name is needed");
    auto variant = argument_str(PyTuple_GetItem(args, 0), "variant");
    if (!variant) return std::move(variant.error()).raise_null();
    PyRef payload = PyRef::steal(tail_of(args));
    if (!payload) return nullptr;
    auto error = open_error_from(*variant, payload.get());
    if (!error) return nullptr;
    return open_error_to_py(std::move(*error)).raise_null();
  });
}

// Takes the first positional item as the Engine, and sets TypeError when it is not one so the
// caller can return nullptr.
const std::shared_ptr<Engine>* engine_argument(PyObject* args) {
  PyObject* engine = PyTuple_Size(args) > 0 ? PyTuple_GetItem(args, 0) : nullptr;
  const auto* handle = engine_handle_of(engine);
  if (handle == nullptr) PyErr_SetString(PyExc_TypeError, "an Engine is needed");
  return handle;
}

PyObject* engine_fault_hook(PyObject*, PyObject* args) {
  return guarded_entry([&]() -> PyObject* {
    const auto* handle = engine_argument(args);
    if (handle == nullptr) return nullptr;
    // The callback always throws, so the hook exercises how call_engine turns an exception inside
    // an engine call into the error it then raises.
    auto outcome = call_engine(*handle, [](Engine&) -> Result<void> {
      throw std::runtime_error("fault inside an engine call");
    });
    if (!outcome) return std::move(outcome.error()).raise_null();
    Py_RETURN_NONE;
  });
}

PyObject* open_fault_hook(PyObject*, PyObject*) {
  return guarded_entry([&]() -> PyObject* {
    // The same check for call_open, with no engine needed.
    auto outcome = call_open([]() -> OpenResult<int> { throw std::runtime_error("fault inside an open"); });
    if (!outcome) return std::move(outcome.error()).raise_null();
    Py_RETURN_NONE;
  });
}

// Pauses inside an engine call, then reads the engine: a caller can close or drop the
// Engine object meanwhile. The call writes one byte to `entered_fd` once it is inside the
// engine, then waits (at most 30 s) for one byte on `release_fd`, so a test orders its
// steps by handshake rather than by sleeping.
PyObject* hold_engine_call_hook(PyObject*, PyObject* args) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* engine = nullptr;
    int entered_fd = -1;
    int release_fd = -1;
    // The Engine object, then the entered and release descriptors.
    if (!PyArg_ParseTuple(args, "Oii", &engine, &entered_fd, &release_fd)) return nullptr;
    const auto* handle = engine_handle_of(engine);
    if (handle == nullptr) return value_error("an Engine is needed");
    auto cursor = call_engine(*handle, [entered_fd, release_fd](Engine& e) -> Result<uint64_t> {
      const char entered = 'x';
      // Each failed step, including a write that did not put its one byte, returns StorageError
      // instead of blocking.
      if (::write(entered_fd, &entered, 1) != 1) return fail(ErrorCode::StorageError);
      pollfd release{release_fd, POLLIN, 0};
      // poll returns 1 only when release_fd is readable; 0 after 30000 ms of waiting, or -1, ends
      // the call with StorageError.
      if (::poll(&release, 1, 30'000) != 1) return fail(ErrorCode::StorageError);
      char released = 0;
      if (::read(release_fd, &released, 1) != 1) return fail(ErrorCode::StorageError);
      // Reading path and last_write_cursor after the release touches the engine after the test may
      // have closed or dropped it meanwhile.
      if (e.path().empty()) return fail(ErrorCode::StorageError);
      return e.last_write_cursor();
    });
    if (!cursor) return std::move(cursor.error()).raise_null();
    // On success the Python result is the last write cursor as an int.
    return PyLong_FromUnsignedLongLong(*cursor);
  });
}

// Fails a step of every later erasure's completion at rest ("obligations", "discharge" or
// "checkpoint") with the SQLite result code `code`, as the database would; without a step,
// the steps run as they are again.
PyObject* erasure_fault_hook(PyObject*, PyObject* args) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* engine = nullptr;
    const char* step = nullptr;
    int code = 0;
    // The z code lets step be None, and code stays 0 when left out.
    if (!PyArg_ParseTuple(args, "O|zi", &engine, &step, &code)) return nullptr;
    const auto* handle = engine_handle_of(engine);
    if (handle == nullptr) return value_error("an Engine is needed");
    if (step == nullptr) {
      (*handle)->set_at_rest_fault_for_tests(nullptr);
      Py_RETURN_NONE;
    }
    const std::string_view name = step;
    std::optional<AtRestStep> failing;
    // At most one of these can match; any other word leaves failing empty.
    if (name == "obligations") failing = AtRestStep::Obligations;
    if (name == "discharge") failing = AtRestStep::Discharge;
    if (name == "checkpoint") failing = AtRestStep::Checkpoint;
    if (!failing) return value_error("step must be \"obligations\", \"discharge\" or \"checkpoint\"");
    (*handle)->set_at_rest_fault_for_tests([failing, code](AtRestStep at) -> std::optional<sql::SqliteError> {
      if (at != *failing) return std::nullopt;
      return sql::SqliteError{code, "injected failure"};
    });
    Py_RETURN_NONE;
  });
}

// Sends the signal `signum` to this process once, when a later call of the engine has
// taken `what` ("writer" or "commit hold", Engine::set_lock_taken_for_tests): a handler
// of it then runs at the call's next look at the handlers, while it holds that lock.
// Without `what`, nothing is sent.
PyObject* signal_when_lock_taken_hook(PyObject*, PyObject* args) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* engine = nullptr;
    const char* what = nullptr;
    int signum = 0;
    // what may be None, and signum stays 0 when left out.
    if (!PyArg_ParseTuple(args, "O|zi", &engine, &what, &signum)) return nullptr;
    const auto* handle = engine_handle_of(engine);
    if (handle == nullptr) return value_error("an Engine is needed");
    if (what == nullptr) {
      (*handle)->set_lock_taken_for_tests(nullptr);
      Py_RETURN_NONE;
    }
    const std::string awaited = what;
    // Any other lock name gives ValueError before anything is installed.
    if (awaited != "writer" && awaited != "commit hold") return value_error("what must be \"writer\" or \"commit hold\"");
    // The flag is shared by every copy of the callback, and exchange lets only the first matching
    // lock send the signal.
    auto sent = std::make_shared<std::atomic<bool>>(false);
    (*handle)->set_lock_taken_for_tests([awaited, signum, sent](std::string_view taken) {
      // The signal goes to this process's own pid.
      if (taken == awaited && !sent->exchange(true)) (void)::kill(::getpid(), signum);
    });
    Py_RETURN_NONE;
  });
}

// A report as an open with the default embedder on a CUDA device with a witness would
// leave it: every event kind, both resolutions, a witness with a negative delta.
PyObject* sample_open_report_hook(PyObject*, PyObject*) {
  return guarded_entry([&]() -> PyObject* {
    OpenReport report;
    report.schema_version_before = 25;
    report.schema_version_after = 26;
    report.migration_steps = {schema::MigrationStepReport{26, 3, false}};
    report.embedder_warmup_ms = 12;
    report.default_embedder = default_embedder_identity();
    report.embedder_download_ms = 1500;
    report.embedder_events = {
        DefaultEmbedderDownload{"model.safetensors", "https://hub/x", 133466304, "ab12", "/cache/m\xff", 1400},
        DefaultEmbedderCacheHit{"config.json", "cd34", "/cache/config.json"},
        MeanVecPinned{384, 256},
        MeanVecRecomputed{384, 300},
    };
    report.embedder_mean_centering_required = true;
    report.embedder_mean_vec_pinned = true;
    report.dense_disabled = true;
    report.dense_disabled_reason = "probe diverged";
    // info's uuid is reused below as the selected uuid and as the witness's uuid, and it matches
    // visible device 1, so all three places agree.
    CudaDeviceInfo info{1, "GPU-00000000-0000-0000-0000-000000000001", "Orin", std::nullopt, "8.7", std::nullopt};
    DeviceResolution embed;
    embed.requested_policy = DevicePolicy::cuda(1);
    embed.cuda_compiled = true;
    embed.effective_device = info;
    embed.visible_cuda_devices = {CudaVisibleDevice{0, "GPU-a", "A", std::nullopt},
                                  CudaVisibleDevice{1, "GPU-00000000-0000-0000-0000-000000000001", "Orin", "8.7"}};
    embed.selected_cuda_uuid = info.uuid;
    report.embedder_device_resolution = embed;
    // The embed resolution carries an effective device and this one an automatic policy with a
    // fallback reason: the two resolutions.
    RerankerDeviceResolution rerank;
    rerank.requested_policy = DevicePolicy::automatic();
    rerank.reason = DeviceFallbackReason::CudaProbeFailed;
    report.reranker_device_resolution = rerank;
    GpuAllocationWitness witness;
    witness.device_ordinal_requested = 1;
    witness.device_ordinal_actual = 1;
    witness.device_uuid = *info.uuid;
    witness.device_name = "Orin";
    witness.compute_capability = "8.7";
    witness.free_before_bytes = 1000;
    witness.free_after_bytes = 3000;
    witness.total_bytes = 1ULL << 40;
    // Set equal to free_before_bytes minus free_after_bytes: 1000 − 3000 = −2000.
    witness.delta_bytes = -static_cast<__int128>(2000);
    witness.delta_floor_bytes = 67108864;
    witness.control_allocation_request_bytes = 1073741824;
    witness.control_block_count = 16;
    witness.control_free_before_bytes = 5;
    witness.control_free_after_bytes = 6;
    // This value is beyond 64 bits, so the conversion gets a field that cannot pass through a
    // 64-bit integer.
    witness.control_delta_bytes = static_cast<__int128>(1) << 100;
    witness.embedded_vector_dim = 384;
    report.embedder_gpu_allocation_witness = witness;
    return open_report_to_py(report);
  });
}

// Strict decoding: invalid UTF-8 gives nullptr with UnicodeDecodeError set.
PyObject* text(const std::string& value) {
  return PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "strict");
}
// An empty optional gives a new reference to None.
PyObject* optional_text(const std::optional<std::string>& value) {
  if (!value) Py_RETURN_NONE;
  return text(*value);
}

// Calls convert on each item; convert must return a new reference, which is stolen. On the first
// failure the partly built list is released by PyRef, and nullptr is returned with the error set.
template <class Items, class Convert>
PyObject* list_of(const Items& items, Convert&& convert) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& item : items) {
    PyRef value = PyRef::steal(convert(item));
    if (!value || PyList_Append(list.get(), value.get()) != 0) return nullptr;
  }
  return list.release();
}

// Lays the engine's ProjectionSpec out as a plain dict: roles as words, fts and vector as one-key
// dicts or None, readiness as a word or None, and source as a list of texts or None. The N code
// hands each built object's reference to the dict.
PyObject* engine_spec_to_dict(const ProjectionSpec& spec) {
  PyObject* roles = list_of(spec.roles, [](ProjectionRole role) {
    return PyUnicode_FromString(std::string(projection_role_word(role)).c_str());
  });
  PyObject* fts = spec.fts ? Py_BuildValue("{s:N}", "tokenizer", optional_text(spec.fts->tokenizer))
                           : Py_NewRef(Py_None);
  PyObject* vector = spec.vector ? Py_BuildValue("{s:N}", "embedder", optional_text(spec.vector->embedder))
                                 : Py_NewRef(Py_None);
  PyObject* readiness =
      spec.vector_dense_readiness
          ? PyUnicode_FromString(std::string(dense_readiness_word(*spec.vector_dense_readiness)).c_str())
          : Py_NewRef(Py_None);
  PyObject* source = spec.source ? list_of(*spec.source, text) : Py_NewRef(Py_None);
  return Py_BuildValue("{s:N,s:N,s:N,s:N,s:N,s:N}", "name", text(spec.name), "roles", roles, "fts", fts, "vector",
                       vector, "vector_dense_readiness", readiness, "source", source);
}

PyObject* convert_hook(PyObject*, PyObject* args) {
  return guarded_entry([&]() -> PyObject* {
    const char* rule_text = nullptr;
    PyObject* value = nullptr;
    // A rule name and the value to convert.
    if (!PyArg_ParseTuple(args, "sO", &rule_text, &value)) return nullptr;
    const std::string_view rule = rule_text;
    if (rule == "validated_str") {
      auto out = extract_validated_str(value, argument_named("value"));
      if (!out) return std::move(out.error()).raise_null();
      return text(*out);
    }
    if (rule == "read_view") {
      auto view = read_view_argument(value);
      if (!view) return std::move(view.error()).raise_null();
      PyObject* instant = view->valid_as_of ? PyLong_FromLongLong(*view->valid_as_of) : Py_NewRef(Py_None);
      // A 4-tuple of the view's three flags, then valid_as_of or None when it is unset.
      return Py_BuildValue("(OOON)", view->include_superseded ? Py_True : Py_False,
                           view->include_inactive ? Py_True : Py_False,
                           view->include_out_of_window ? Py_True : Py_False, instant);
    }
    if (rule == "projection_spec" || rule == "projection_spec_round_trip") {
      auto spec = projection_spec_to_engine(value);
      if (!spec) return std::move(spec.error()).raise_null();
      // projection_spec returns the engine's reading as a dict; the round-trip rule converts it
      // back into the Python class, so it can be compared with the input.
      if (rule == "projection_spec") return engine_spec_to_dict(*spec);
      return projection_spec_from_engine(*spec);
    }
    // The remaining rules all take a list. This check runs before the rule name is matched, so an
    // unknown rule with a non-list value reports that a list is needed.
    if (!PyList_Check(value)) return value_error("a list is needed");
    if (rule == "passages") {
      auto out = translate_passages(value);
      if (!out) return std::move(out.error()).raise_null();
      return list_of(*out, [](const RerankPassage& p) {
        // Each passage becomes (id, body, score).
        return Py_BuildValue("(KNd)", static_cast<unsigned long long>(p.id), text(p.body), p.score);
      });
    }
    if (rule == "command") {
      auto out = translate_command(value);
      if (!out) return std::move(out.error()).raise_null();
      // Command items come back as bytes, not str.
      return list_of(*out, [](const std::string& s) { return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())); });
    }
    if (rule == "documents") {
      auto out = translate_documents(value);
      if (!out) return std::move(out.error()).raise_null();
      return list_of(*out, [](const ExtractorDocument& d) {
        // Each document becomes a (source_doc_id, body) pair.
        return Py_BuildValue("(NN)", text(d.source_doc_id), text(d.body));
      });
    }
    if (rule == "axes") {
      auto out = translate_axes(value);
      if (!out) return std::move(out.error()).raise_null();
      return list_of(*out, [](const ConsolidationAxis& a) {
        // Each axis becomes a (subject_logical_id, relation) pair.
        return Py_BuildValue("(NN)", text(a.subject_logical_id), text(a.relation));
      });
    }
    return value_error("unknown conversion rule");
  });
}

// A search hit made as the arms make them: (logical_id or None, body, branch 0-3,
// ce_score or None) gives a SearchHit whose id comes from derive_stable_id.
PyObject* sample_search_hit_hook(PyObject*, PyObject* args) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* logical_id = nullptr;
    const char* body = nullptr;
    int branch = 0;
    PyObject* ce_score = nullptr;
    // The arguments are the logical id (str or None), the body text, a branch int, and ce_score as
    // a float or None.
    if (!PyArg_ParseTuple(args, "OsiO", &logical_id, &body, &branch, &ce_score)) return nullptr;
    std::optional<std::string> id;
    if (logical_id != Py_None) {
      // Fails with the Python error set when logical_id is not a str.
      const char* text = PyUnicode_AsUTF8AndSize(logical_id, nullptr);
      if (text == nullptr) return nullptr;
      id = text;
    }
    // branch & 3 keeps the two low bits, so 5 becomes 1 and -1 becomes 3; the kind, 7 and 0.25 are
    // fixed values of the sample.
    SearchHit hit = make_search_hit(id, "note", body, std::nullopt, 7, 0.25, static_cast<SearchBranch>(branch & 3));
    // A non-float ce_score leaves an error that the PyErr_Occurred check catches.
    if (ce_score != Py_None) hit.ce_score = PyFloat_AsDouble(ce_score);
    if (PyErr_Occurred()) return nullptr;
    PyRef stable_id = PyRef::steal(PyUnicode_FromString(hit.stable_id_text().c_str()));
    PyRef record = PyRef::steal(search_hit_to_py(hit));
    PyRef fallback = PyRef::steal(soft_fallback_to_py(SoftFallback{}));
    if (!stable_id || !record || !fallback) return nullptr;
    // Returns (SearchHit record, stable id text, default SoftFallback record); PyTuple_Pack takes
    // its own references, and the PyRefs drop theirs.
    return PyTuple_Pack(3, record.get(), stable_id.get(), fallback.get());
  });
}

// Points the pinned default embedder at another snapshot: (model_id, revision,
// config_sha256, tokenizer_sha256, weights_sha256, pooling[, hub endpoint]) with pooling
// "mean" or "cls"; no argument (or None) restores the pinned model and hub.
PyObject* pin_default_embedder_hook(PyObject*, PyObject* args) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* first = nullptr;
    const char *model_id = nullptr, *revision = nullptr, *config = nullptr, *tokenizer = nullptr,
               *weights = nullptr, *pooling = nullptr, *endpoint = nullptr;
    // Zero arguments, or a single None, means restore; a single argument of any other value is
    // rejected.
    if (PyTuple_Size(args) <= 1) {
      if (!PyArg_ParseTuple(args, "|O", &first)) return nullptr;
      if (first != nullptr && first != Py_None) return value_error("pass six texts, or nothing to restore");
      // Restores both the pinned model and the pooling choice.
      loader::override_pinned_model_for_tests(std::nullopt);
      override_default_embedder_cls_pooling_for_tests(std::nullopt);
      Py_RETURN_NONE;
    }
    // Two to five arguments fail here with the parser's TypeError.
    if (!PyArg_ParseTuple(args, "ssssss|s", &model_id, &revision, &config, &tokenizer, &weights, &pooling,
                          &endpoint)) {
      return nullptr;
    }
    const std::string mode = pooling;
    if (mode != "mean" && mode != "cls") return value_error("pooling must be \"mean\" or \"cls\"");
    loader::PinnedModel model;
    model.model_id = model_id;
    model.revision = revision;
    model.config_sha256 = config;
    model.tokenizer_sha256 = tokenizer;
    model.weights_sha256 = weights;
    // Without a seventh argument, endpoint stays as PinnedModel's default leaves it.
    if (endpoint != nullptr) model.endpoint = endpoint;
    loader::override_pinned_model_for_tests(std::move(model));
    // Pooling is cls exactly when mode is "cls", and mean otherwise.
    override_default_embedder_cls_pooling_for_tests(mode == "cls");
    Py_RETURN_NONE;
  });
}

// Points the cross-encoder's fetch at another hub (a local server): one text, or None to
// restore the model hub.
PyObject* pin_reranker_hub_hook(PyObject*, PyObject* args) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* endpoint = nullptr;
    // Exactly one argument is required.
    if (!PyArg_ParseTuple(args, "O", &endpoint)) return nullptr;
    if (endpoint == Py_None) {
      reranker_files::override_endpoint_for_tests(std::nullopt);
      Py_RETURN_NONE;
    }
    // A value that is not a str gives ValueError here rather than TypeError.
    const char* text = PyUnicode_Check(endpoint) ? PyUnicode_AsUTF8AndSize(endpoint, nullptr) : nullptr;
    if (text == nullptr) return value_error("pass the hub's base URL, or None to restore the model hub");
    reranker_files::override_endpoint_for_tests(std::string(text));
    Py_RETURN_NONE;
  });
}

// add_test_hooks_if_enabled walks this table up to the null entry; METH_NOARGS entries accept no
// Python arguments.
PyMethodDef kHooks[] = {
    {"_raise_engine_error_for_test", raise_engine_error_hook, METH_VARARGS, nullptr},
    {"_raise_open_error_for_test", raise_open_error_hook, METH_VARARGS, nullptr},
    {"_engine_fault_for_test", engine_fault_hook, METH_VARARGS, nullptr},
    {"_open_fault_for_test", open_fault_hook, METH_NOARGS, nullptr},
    {"_hold_engine_call_for_test", hold_engine_call_hook, METH_VARARGS, nullptr},
    {"_erasure_fault_for_test", erasure_fault_hook, METH_VARARGS, nullptr},
    {"_signal_when_lock_taken_for_test", signal_when_lock_taken_hook, METH_VARARGS, nullptr},
    {"_convert_for_test", convert_hook, METH_VARARGS, nullptr},
    {"_sample_open_report_for_test", sample_open_report_hook, METH_NOARGS, nullptr},
    {"_sample_search_hit_for_test", sample_search_hit_hook, METH_VARARGS, nullptr},
    {"_pin_default_embedder_for_test", pin_default_embedder_hook, METH_VARARGS, nullptr},
    {"_pin_reranker_hub_for_test", pin_reranker_hub_hook, METH_VARARGS, nullptr},
    {"_disk_fault_for_test", disk_fault_hook, METH_VARARGS, nullptr},
    {"_disk_calls_for_test", disk_calls_hook, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_test_hooks_if_enabled(PyObject* module) {
  const char* enabled = std::getenv("KORVANE_TEST_HOOKS");
  // An unset variable, or any value other than "1", leaves the module without hooks and is not a
  // failure.
  if (enabled == nullptr || std::strcmp(enabled, "1") != 0) return true;
  // The module's name becomes each function's __module__.
  PyRef name = PyRef::steal(PyModule_GetNameObject(module));
  if (!name) return false;
  for (PyMethodDef* hook = kHooks; hook->ml_name != nullptr; ++hook) {
    // The module is bound as self, the first parameter that every hook ignores.
    PyRef function = PyRef::steal(PyCFunction_NewEx(hook, module, name.get()));
    // Returns false at the first failure with the error set; hooks already added stay on the
    // module.
    if (!function || PyObject_SetAttrString(module, hook->ml_name, function.get()) != 0) return false;
  }
  return true;
}

}  // namespace korvane::py
