/*
 * Turns the loaded driver entry points into device records and device probes.
 * enumerate_cuda_devices initialises the driver, reads the count and describes each ordinal
 * through describe_device. probe_cuda_device first runs exercise_device on the ordinal, then
 * enumerates again and returns the record whose ordinal matches. Every non-success status passes
 * through failed, so the choice of error kind lives only in classify_cuda_driver_error.
 * DriverCudaProvider fetches the process-wide library and returns its stored open error unchanged
 * when it failed.
 */
#include "embedder/cuda_device_provider.h"

#include <climits>
#include <cstring>
#include <optional>
#include <utility>

#include <utf8proc.h>

namespace korvane {

namespace {

// Size passed to cuDeviceGetName; because the last byte is forced to NUL afterwards, at most 255
// name bytes are ever read.
constexpr int kDeviceNameCapacity = 256;

// Runs a release step when the scope ends, on every path.
template <class Release>
class ScopeExit {
 public:
  explicit ScopeExit(Release release) : release_(std::move(release)) {}
  // Copying is deleted, and that also leaves no implicit move, so each release step belongs to one
  // object and runs once.
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() { release_(); }

 private:
  Release release_;
};

// The driver's text as UTF-8: invalid bytes become U+FFFD, so the name can go anywhere
// text goes (reports, JSON, Python strings).
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a starting size: each invalid byte becomes three output bytes, so the result can outgrow
  // the input.
  out.reserve(bytes.size());
  const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(bytes.data());
  const auto size = static_cast<utf8proc_ssize_t>(bytes.size());
  utf8proc_ssize_t pos = 0;
  while (pos < size) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t length = utf8proc_iterate(data + pos, size - pos, &cp);
    // A non-positive length marks an invalid sequence; one byte is replaced and skipped, e.g.
    // "a\xFFb" becomes "a", EF BF BD, "b" (5 bytes).
    if (length <= 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
      continue;
    }
    out.append(bytes.substr(static_cast<size_t>(pos), static_cast<size_t>(length)));
    pos += length;
  }
  return out;
}

// Returns std::unexpected so expected-returning callers can return it directly; optional-returning
// callers take .error().
std::unexpected<CudaProbeError> failed(int status, const CudaDriverApi& api) {
  return std::unexpected(classify_cuda_driver_error(status, &api));
}

// Each driver query stops the description at the first non-success status. The capability is
// printed as major.minor, e.g. 8 and 6 give "8.6".
CudaProbeResult<CudaVisibleDevice> describe_device(const CudaDriverApi& api, int ordinal) {
  CudaDriverApi::Device device = 0;
  if (int status = api.device_get(&device, ordinal); status != kCudaSuccess) return failed(status, api);

  char name[kDeviceNameCapacity] = {};
  if (int status = api.device_get_name(name, kDeviceNameCapacity, device); status != kCudaSuccess) {
    return failed(status, api);
  }
  name[kDeviceNameCapacity - 1] = '\0';  // a driver that fills the buffer need not terminate it

  CudaDriverApi::Uuid uuid = {};
  if (int status = api.device_get_uuid(&uuid, device); status != kCudaSuccess) return failed(status, api);
  // Copied into unsigned bytes so the shift and mask in format_cuda_uuid always index 0-15 of the
  // hex table, whatever the signedness of char.
  std::array<unsigned char, 16> uuid_bytes{};
  std::memcpy(uuid_bytes.data(), uuid.bytes, uuid_bytes.size());

  int major = 0;
  int minor = 0;
  if (int status = api.device_get_attribute(&major, kCudaAttributeComputeCapabilityMajor, device);
      status != kCudaSuccess) {
    return failed(status, api);
  }
  if (int status = api.device_get_attribute(&minor, kCudaAttributeComputeCapabilityMinor, device);
      status != kCudaSuccess) {
    return failed(status, api);
  }

  return CudaVisibleDevice{
      .ordinal = static_cast<uint64_t>(ordinal),
      .uuid = format_cuda_uuid(uuid_bytes),
      .name = lossy_utf8(std::string_view(name, std::strlen(name))),
      .compute_capability = std::to_string(major) + "." + std::to_string(minor),
  };
}

// Opens the device's primary context, allocates one zeroed float and waits for it; every
// step taken is undone before returning.
std::optional<CudaProbeError> exercise_device(const CudaDriverApi& api, int ordinal) {
  CudaDriverApi::Device device = 0;
  if (int status = api.device_get(&device, ordinal); status != kCudaSuccess) return failed(status, api).error();

  CudaDriverApi::Context context = nullptr;
  if (int status = api.primary_context_retain(&context, device); status != kCudaSuccess) {
    return failed(status, api).error();
  }
  // Registered only after the retain succeeded. Destructors run in reverse order, so the memory is
  // freed, then the context popped, then the primary context released.
  ScopeExit release_context([&] { api.primary_context_release(device); });

  if (int status = api.context_push(context); status != kCudaSuccess) return failed(status, api).error();
  ScopeExit pop_context([&] {
    CudaDriverApi::Context popped = nullptr;
    // The pop's status and the popped context are not used; cleanup cannot report an error.
    api.context_pop(&popped);
  });

  CudaDriverApi::DevicePointer pointer = 0;
  if (int status = api.mem_alloc(&pointer, sizeof(float)); status != kCudaSuccess) {
    return failed(status, api).error();
  }
  ScopeExit free_pointer([&] { api.mem_free(pointer); });

  if (int status = api.memset_d8(pointer, 0, sizeof(float)); status != kCudaSuccess) {
    return failed(status, api).error();
  }
  // Waits for the memset, so a failure of the queued work is reported by this probe.
  if (int status = api.context_synchronize(); status != kCudaSuccess) return failed(status, api).error();
  return std::nullopt;
}

}  // namespace

std::string format_cuda_uuid(const std::array<unsigned char, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "GPU-";
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 hex digits; byte 0xA3 prints
    // as "a3".
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

CudaProbeResult<std::vector<CudaVisibleDevice>> enumerate_cuda_devices(const CudaDriverApi& api) {
  // cuInit is called on every enumeration; the driver keeps no state for this code between calls.
  if (int status = api.init(0); status != kCudaSuccess) return failed(status, api);
  int count = 0;
  if (int status = api.device_get_count(&count); status != kCudaSuccess) return failed(status, api);
  // A negative count is reported as ProbeFailed rather than read as an empty list.
  if (count < 0) {
    return std::unexpected(CudaProbeError::probe_failed("CUDA driver returned a negative device count"));
  }
  std::vector<CudaVisibleDevice> devices;
  for (int ordinal = 0; ordinal < count; ++ordinal) {
    auto device = describe_device(api, ordinal);
    // Devices already described are dropped; the caller gets only the error.
    if (!device) return std::unexpected(std::move(device.error()));
    devices.push_back(std::move(*device));
  }
  return devices;
}

CudaProbeResult<CudaDeviceInfo> probe_cuda_device(const CudaDriverApi& api, uint64_t ordinal) {
  // The driver numbers devices with an int; a larger ordinal names no device (and must
  // not be narrowed onto one that exists).
  if (ordinal > static_cast<uint64_t>(INT_MAX)) return std::unexpected(CudaProbeError::no_visible_device());
  // The driver must be initialised before exercise_device can look the ordinal up.
  if (int status = api.init(0); status != kCudaSuccess) return failed(status, api);
  // The device is exercised before it is looked up, so a device that cannot allocate or
  // synchronise fails the probe even though it enumerates.
  if (auto error = exercise_device(api, static_cast<int>(ordinal))) return std::unexpected(std::move(*error));

  auto devices = enumerate_cuda_devices(api);
  if (!devices) return std::unexpected(std::move(devices.error()));
  for (auto& device : *devices) {
    if (device.ordinal != ordinal) continue;
    return CudaDeviceInfo{
        .ordinal = ordinal,
        .uuid = std::move(device.uuid),
        .name = std::move(device.name),
        .driver_version = std::nullopt,
        .compute_capability = std::move(device.compute_capability),
        .cuda_toolkit_version = std::nullopt,
    };
  }
  // Reached when the exercise succeeded but no enumerated record carries this ordinal.
  return std::unexpected(CudaProbeError::no_visible_device());
}

CudaProbeResult<std::vector<CudaVisibleDevice>> DriverCudaProvider::enumerate_visible_cuda_devices() const {
  const auto& driver = process_cuda_driver();
  // The open outcome is cached; with no libcuda.so.1 every call returns the same NoVisibleDevice.
  if (!driver) return std::unexpected(driver.error());
  return enumerate_cuda_devices(driver->api());
}

CudaProbeResult<CudaDeviceInfo> DriverCudaProvider::probe_cuda(uint64_t ordinal) const {
  const auto& driver = process_cuda_driver();
  if (!driver) return std::unexpected(driver.error());
  return probe_cuda_device(driver->api(), ordinal);
}

}  // namespace korvane
