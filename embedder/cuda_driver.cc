/*
 * Loads the driver library at run time, binds its entry points and turns driver statuses into
 * names, printed texts and CudaProbeError kinds. open_cuda_driver_library requires fifteen entry
 * points and binds two optional ones; process_cuda_driver keeps one opened copy, or its error, for
 * the whole process. classify_cuda_driver_error builds its message with cuda_status_text, which
 * gets its name from cuda_status_name. CudaDriverLibrary owns the dlopen handle and hands it over
 * on moves.
 */
#include "embedder/cuda_driver.h"

#include <dlfcn.h>

#include <memory>
#include <utility>

#include "embedder-api/embedder_error.h"

namespace korvane {

namespace {

struct StatusName {
  int status;
  const char* name;
};

// Looked up before the driver's cuGetErrorName, so these statuses have names even when the driver
// lacks that entry point or `api` is null.
constexpr StatusName kStatusNames[] = {
    {0, "CUDA_SUCCESS"},
    {1, "CUDA_ERROR_INVALID_VALUE"},
    {2, "CUDA_ERROR_OUT_OF_MEMORY"},
    {3, "CUDA_ERROR_NOT_INITIALIZED"},
    {4, "CUDA_ERROR_DEINITIALIZED"},
    {34, "CUDA_ERROR_STUB_LIBRARY"},
    {46, "CUDA_ERROR_DEVICE_UNAVAILABLE"},
    {100, "CUDA_ERROR_NO_DEVICE"},
    {101, "CUDA_ERROR_INVALID_DEVICE"},
    {102, "CUDA_ERROR_DEVICE_NOT_LICENSED"},
    {200, "CUDA_ERROR_INVALID_IMAGE"},
    {201, "CUDA_ERROR_INVALID_CONTEXT"},
    {202, "CUDA_ERROR_CONTEXT_ALREADY_CURRENT"},
    {209, "CUDA_ERROR_NO_BINARY_FOR_GPU"},
    {214, "CUDA_ERROR_ECC_UNCORRECTABLE"},
    {216, "CUDA_ERROR_CONTEXT_ALREADY_IN_USE"},
    {218, "CUDA_ERROR_INVALID_PTX"},
    {221, "CUDA_ERROR_JIT_COMPILER_NOT_FOUND"},
    {222, "CUDA_ERROR_UNSUPPORTED_PTX_VERSION"},
    {300, "CUDA_ERROR_INVALID_SOURCE"},
    {301, "CUDA_ERROR_FILE_NOT_FOUND"},
    {302, "CUDA_ERROR_SHARED_OBJECT_SYMBOL_NOT_FOUND"},
    {303, "CUDA_ERROR_SHARED_OBJECT_INIT_FAILED"},
    {304, "CUDA_ERROR_OPERATING_SYSTEM"},
    {400, "CUDA_ERROR_INVALID_HANDLE"},
    {401, "CUDA_ERROR_ILLEGAL_STATE"},
    {500, "CUDA_ERROR_NOT_FOUND"},
    {600, "CUDA_ERROR_NOT_READY"},
    {700, "CUDA_ERROR_ILLEGAL_ADDRESS"},
    {709, "CUDA_ERROR_CONTEXT_IS_DESTROYED"},
    {719, "CUDA_ERROR_LAUNCH_FAILED"},
    {800, "CUDA_ERROR_NOT_PERMITTED"},
    {801, "CUDA_ERROR_NOT_SUPPORTED"},
    {802, "CUDA_ERROR_SYSTEM_NOT_READY"},
    {803, "CUDA_ERROR_SYSTEM_DRIVER_MISMATCH"},
    {804, "CUDA_ERROR_COMPAT_NOT_SUPPORTED_ON_DEVICE"},
    {805, "CUDA_ERROR_MPS_CONNECTION_FAILED"},
    {999, "CUDA_ERROR_UNKNOWN"},
};

template <class Fn>
bool bind(void* handle, const char* symbol, Fn& slot) {
  void* address = dlsym(handle, symbol);
  // The slot is written even when the symbol is missing, leaving it null; the return value tells
  // whether it was found.
  slot = reinterpret_cast<Fn>(address);
  return address != nullptr;
}

}  // namespace

CudaDriverLibrary::CudaDriverLibrary(CudaDriverLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), api_(std::exchange(other.api_, {})) {}

CudaDriverLibrary& CudaDriverLibrary::operator=(CudaDriverLibrary&& other) noexcept {
  // A self-move is skipped; otherwise the handle would be closed and then kept.
  if (this != &other) {
    if (handle_ != nullptr) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    api_ = std::exchange(other.api_, {});
  }
  return *this;
}

CudaDriverLibrary::~CudaDriverLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

std::expected<CudaDriverLibrary, CudaProbeError> open_cuda_driver_library(const char* library) {
  // RTLD_NOW makes dlopen fail on unresolved symbols instead of a later call; RTLD_LOCAL keeps the
  // driver's symbols out of global lookup.
  void* handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  // Every dlopen failure reads as no device; dlerror is not consulted.
  if (handle == nullptr) return std::unexpected(CudaProbeError::no_visible_device());
  std::unique_ptr<void, int (*)(void*)> owned(handle, dlclose);  // closed on every failure below

  CudaDriverApi api;
  const char* missing = nullptr;
  auto require = [&](const char* symbol, auto& slot) {
    // Only the first missing symbol is recorded; once one is missing, the later requires bind
    // nothing.
    if (missing == nullptr && !bind(handle, symbol, slot)) missing = symbol;
  };
  require("cuInit", api.init);
  require("cuDeviceGetCount", api.device_get_count);
  require("cuDeviceGet", api.device_get);
  require("cuDeviceGetName", api.device_get_name);
  require("cuDeviceGetUuid", api.device_get_uuid);
  require("cuDeviceGetAttribute", api.device_get_attribute);
  require("cuDevicePrimaryCtxRetain", api.primary_context_retain);
  require("cuDevicePrimaryCtxRelease_v2", api.primary_context_release);
  require("cuCtxPushCurrent_v2", api.context_push);
  require("cuCtxPopCurrent_v2", api.context_pop);
  require("cuCtxSynchronize", api.context_synchronize);
  require("cuMemGetInfo_v2", api.mem_get_info);
  require("cuMemAlloc_v2", api.mem_alloc);
  require("cuMemsetD8_v2", api.memset_d8);
  require("cuMemFree_v2", api.mem_free);
  // The message names the first missing entry point, e.g. "the CUDA driver library libcuda.so.1
  // lacks the entry point cuMemGetInfo_v2".
  if (missing != nullptr) {
    return std::unexpected(CudaProbeError::probe_failed(std::string("the CUDA driver library ") + library +
                                                        " lacks the entry point " + missing));
  }
  // The results are ignored: a null slot makes cuda_status_name and cuda_status_text fall back to
  // their own texts.
  bind(handle, "cuGetErrorName", api.get_error_name);
  bind(handle, "cuGetErrorString", api.get_error_string);
  // Ownership moves from the unique_ptr to the library object, so the handle is no longer closed
  // on return.
  return CudaDriverLibrary(owned.release(), api);
}

const std::expected<CudaDriverLibrary, CudaProbeError>& process_cuda_driver() {
  // Deliberately never destroyed: unloading the driver while its threads run is unsafe.
  static const auto* driver =
      new std::expected<CudaDriverLibrary, CudaProbeError>(open_cuda_driver_library(kCudaDriverLibrary));
  return *driver;
}

std::string cuda_status_name(int status, const CudaDriverApi* api) {
  // For example, 100 gives "CUDA_ERROR_NO_DEVICE" from the table; 9999 with a null `api` gives
  // "CUresult(9999)".
  for (const auto& entry : kStatusNames) {
    if (entry.status == status) return entry.name;
  }
  const char* name = nullptr;
  if (api != nullptr && api->get_error_name != nullptr && api->get_error_name(status, &name) == kCudaSuccess &&
      name != nullptr) {
    return name;
  }
  return "CUresult(" + std::to_string(status) + ")";
}

std::string cuda_status_text(int status, const CudaDriverApi* api) {
  std::string description = "cuGetErrorString could not describe this status";
  const char* text = nullptr;
  if (api != nullptr && api->get_error_string != nullptr &&
      api->get_error_string(status, &text) == kCudaSuccess && text != nullptr) {
    description = text;
  }
  // With a null `api`, status 2 prints as DriverError(CUDA_ERROR_OUT_OF_MEMORY, ...) with the
  // fixed text, quoted and escaped.
  return "DriverError(" + cuda_status_name(status, api) + ", " + quote_escaped(description) + ")";
}

CudaProbeError classify_cuda_driver_error(int status, const CudaDriverApi* api) {
  switch (status) {
    case 34:   // CUDA_ERROR_STUB_LIBRARY
    case 100:  // CUDA_ERROR_NO_DEVICE
      // NoVisibleDevice carries no message, so the driver's text for these statuses is dropped.
      return CudaProbeError::no_visible_device();
    case 209:  // CUDA_ERROR_NO_BINARY_FOR_GPU
    case 222:  // CUDA_ERROR_UNSUPPORTED_PTX_VERSION
    case 803:  // CUDA_ERROR_SYSTEM_DRIVER_MISMATCH
    case 804:  // CUDA_ERROR_COMPAT_NOT_SUPPORTED_ON_DEVICE
      return CudaProbeError::incompatible(cuda_status_text(status, api));
    default:
      return CudaProbeError::probe_failed(cuda_status_text(status, api));
  }
}

}  // namespace korvane
