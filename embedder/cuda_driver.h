// The CUDA driver API, loaded at run time with dlopen("libcuda.so.1") and never linked:
// a machine without the driver builds and runs, and reads as one with no CUDA device.
// Also the classification of driver failures into CudaProbeError kinds.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "embedder/cuda_provider.h"

namespace korvane {

// The driver entry points the engine uses, bound by name. The types follow the driver's
// C interface: CUresult and CUdevice are ints, CUdeviceptr an unsigned 64-bit value.
struct CudaDriverApi {
  using Status = int;
  using Device = int;
  using Context = struct CudaContextOpaque*;
  using DevicePointer = unsigned long long;
  struct Uuid {
    char bytes[16];
  };

  Status (*init)(unsigned int flags) = nullptr;                                 // cuInit
  Status (*device_get_count)(int* count) = nullptr;                             // cuDeviceGetCount
  Status (*device_get)(Device* device, int ordinal) = nullptr;                  // cuDeviceGet
  Status (*device_get_name)(char* name, int length, Device device) = nullptr;   // cuDeviceGetName
  Status (*device_get_uuid)(Uuid* uuid, Device device) = nullptr;              // cuDeviceGetUuid
  Status (*device_get_attribute)(int* value, int attribute, Device device) = nullptr;  // cuDeviceGetAttribute
  Status (*primary_context_retain)(Context* context, Device device) = nullptr;  // cuDevicePrimaryCtxRetain
  Status (*primary_context_release)(Device device) = nullptr;                   // cuDevicePrimaryCtxRelease_v2
  Status (*context_push)(Context context) = nullptr;                            // cuCtxPushCurrent_v2
  Status (*context_pop)(Context* context) = nullptr;                            // cuCtxPopCurrent_v2
  Status (*context_synchronize)() = nullptr;                                    // cuCtxSynchronize
  Status (*mem_get_info)(size_t* free, size_t* total) = nullptr;                // cuMemGetInfo_v2
  Status (*mem_alloc)(DevicePointer* pointer, size_t bytes) = nullptr;          // cuMemAlloc_v2
  Status (*memset_d8)(DevicePointer pointer, unsigned char value, size_t count) = nullptr;  // cuMemsetD8_v2
  Status (*mem_free)(DevicePointer pointer) = nullptr;                          // cuMemFree_v2
  // Optional: a driver without them still works; their texts are then our own.
  Status (*get_error_name)(Status status, const char** name) = nullptr;         // cuGetErrorName
  Status (*get_error_string)(Status status, const char** text) = nullptr;       // cuGetErrorString
};

inline constexpr int kCudaSuccess = 0;
inline constexpr int kCudaErrorInvalidContext = 201;
inline constexpr int kCudaAttributeComputeCapabilityMajor = 75;
inline constexpr int kCudaAttributeComputeCapabilityMinor = 76;
inline constexpr const char* kCudaDriverLibrary = "libcuda.so.1";

// An open driver library with its bound entry points; closes the library when dropped.
class CudaDriverLibrary {
 public:
  CudaDriverLibrary(void* handle, CudaDriverApi api) : handle_(handle), api_(api) {}
  CudaDriverLibrary(CudaDriverLibrary&& other) noexcept;
  CudaDriverLibrary& operator=(CudaDriverLibrary&& other) noexcept;
  CudaDriverLibrary(const CudaDriverLibrary&) = delete;
  CudaDriverLibrary& operator=(const CudaDriverLibrary&) = delete;
  ~CudaDriverLibrary();

  const CudaDriverApi& api() const { return api_; }

 private:
  void* handle_ = nullptr;
  CudaDriverApi api_;
};

// Opens `library` and binds the entry points. A library that cannot be found or loaded
// is NoVisibleDevice; one that lacks a required entry point is ProbeFailed naming it.
std::expected<CudaDriverLibrary, CudaProbeError> open_cuda_driver_library(const char* library);

// The process's driver: libcuda.so.1, opened on first use and kept open for the life of
// the process (the driver starts threads of its own, so it is never unloaded). The
// outcome of the first attempt stands for every later call.
const std::expected<CudaDriverLibrary, CudaProbeError>& process_cuda_driver();

// The symbolic name of a driver status ("CUDA_ERROR_NO_DEVICE"): our own table, else the
// driver's cuGetErrorName (when `api` has it), else "CUresult(<n>)".
std::string cuda_status_name(int status, const CudaDriverApi* api);

// The printed form of a driver status: DriverError(NAME, "description"), the description
// from the driver's cuGetErrorString or a fixed text when that is unavailable or fails.
std::string cuda_status_text(int status, const CudaDriverApi* api);

// A nonzero driver status as a probe error: 34 and 100 are NoVisibleDevice; 209, 222,
// 803 and 804 are Incompatible; every other status is ProbeFailed. Incompatible and
// ProbeFailed carry cuda_status_text.
CudaProbeError classify_cuda_driver_error(int status, const CudaDriverApi* api);

}  // namespace korvane
