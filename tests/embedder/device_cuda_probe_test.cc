// The real CUDA provider: driver loading, status classification, enumeration and the
// probe, run against a scripted driver table (no GPU needed) and against this machine's
// missing driver library.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "embedder/cuda_device_provider.h"
#include "embedder/cuda_driver.h"
#include "embedder/device_policy.h"
#include "embedder/reranker_device_policy.h"

namespace korvane {
namespace {

using Api = CudaDriverApi;
using Kind = CudaProbeError::Kind;

// A device as the fake driver reports it. Compute capability reads 8.6 in enumeration and probe
// records unless a test overrides major or minor.
struct FakeDevice {
  std::string name;  // bytes copied into the driver's buffer (not terminated when 256 long)
  // fake_get_uuid copies these 16 bytes verbatim. Enumeration formats them as the "GPU-" string
  // that the expected records spell out.
  std::array<unsigned char, 16> uuid{};
  int major = 8;
  int minor = 6;
};

// The scripted driver. Calls name the entry point and, where one applies, the ordinal.
struct FakeDriver {
  std::vector<FakeDevice> devices;
  // fake_get_count returns any other value as the count, such as the -1 and 0 used by
  // EnumerationFailures. The devices vector stays populated either way.
  int count_override = -2;            // -2: the number of devices
  // An ordinal listed here gets a handle from fake_device_get but has no FakeDevice entry behind
  // it.
  std::vector<int> extra_openable;    // ordinals cuDeviceGet accepts beyond the count
  // A key with an ordinal applies to that ordinal only, while a bare key applies to every call of
  // that entry point; see status_of.
  std::map<std::string, int> fail;    // "call" or "call@ordinal" -> status
  bool error_string_fails = false;

  // Counts cuInit calls, failing ones included, so a test can tell whether a path reached the
  // driver at all.
  int init_calls = 0;
  // These three counters are what TearDown requires back at zero. Each fake acquire increments one
  // and its release decrements it, so any imbalance shows a leak or a double release.
  int retained = 0;  // primary contexts held
  int pushed = 0;    // contexts pushed and not popped
  int allocated = 0;
  // One (count, value) pair per successful memset, in call order.
  std::vector<std::pair<size_t, unsigned char>> memsets;

  // Looks up "call@ordinal" first, then the bare "call", and otherwise reports success. So
  // {{"name@1", 999}} fails only device 1's name, while {{"name", 999}} would fail every device.
  // The default ordinal -1 builds a key no case scripts, so calls without an ordinal see only the
  // bare key.
  int status_of(const std::string& call, int ordinal = -1) const {
    if (auto it = fail.find(call + "@" + std::to_string(ordinal)); it != fail.end()) return it->second;
    if (auto it = fail.find(call); it != fail.end()) return it->second;
    return kCudaSuccess;
  }
};

// The fakes are plain function pointers with no user data, so they reach the fixture's driver
// through this global. SetUp sets it and TearDown clears it.
FakeDriver* g_driver = nullptr;

int fake_init(unsigned int) {
  ++g_driver->init_calls;
  return g_driver->status_of("init");
}
int fake_get_count(int* count) {
  // A scripted failure returns before *count is written.
  if (int s = g_driver->status_of("count")) return s;
  *count = g_driver->count_override != -2 ? g_driver->count_override : static_cast<int>(g_driver->devices.size());
  return kCudaSuccess;
}
// Handles are 1000 + ordinal, so the other fakes recover the ordinal by subtraction; ordinal 1
// becomes handle 1001.
int fake_device_get(Api::Device* device, int ordinal) {
  if (int s = g_driver->status_of("get", ordinal)) return s;
  const bool listed = ordinal >= 0 && ordinal < static_cast<int>(g_driver->devices.size());
  const bool extra = std::find(g_driver->extra_openable.begin(), g_driver->extra_openable.end(), ordinal) !=
                     g_driver->extra_openable.end();
  if (!listed && !extra) return 101;  // CUDA_ERROR_INVALID_DEVICE
  *device = 1000 + ordinal;
  return kCudaSuccess;
}
// Zero-fills the whole buffer, then copies at most length bytes. A 256-byte name in a 256-byte
// buffer therefore leaves no terminator, and the caller must bound its own read.
int fake_get_name(char* name, int length, Api::Device device) {
  const int ordinal = device - 1000;
  if (int s = g_driver->status_of("name", ordinal)) return s;
  const auto& text = g_driver->devices.at(static_cast<size_t>(ordinal)).name;
  std::memset(name, 0, static_cast<size_t>(length));
  std::memcpy(name, text.data(), std::min(text.size(), static_cast<size_t>(length)));
  return kCudaSuccess;
}
int fake_get_uuid(Api::Uuid* uuid, Api::Device device) {
  const int ordinal = device - 1000;
  if (int s = g_driver->status_of("uuid", ordinal)) return s;
  std::memcpy(uuid->bytes, g_driver->devices.at(static_cast<size_t>(ordinal)).uuid.data(), 16);
  return kCudaSuccess;
}
// Only the two compute-capability attributes are answered. Failures are keyed by "attr" followed
// by the attribute's number and, optionally, "@ordinal".
int fake_get_attribute(int* value, int attribute, Api::Device device) {
  const int ordinal = device - 1000;
  if (int s = g_driver->status_of("attr" + std::to_string(attribute), ordinal)) return s;
  const auto& d = g_driver->devices.at(static_cast<size_t>(ordinal));
  if (attribute == kCudaAttributeComputeCapabilityMajor) {
    *value = d.major;
  } else if (attribute == kCudaAttributeComputeCapabilityMinor) {
    *value = d.minor;
  } else {
    return 1;  // CUDA_ERROR_INVALID_VALUE
  }
  return kCudaSuccess;
}
// The context handle is the device handle cast to a pointer, which is non-null for every ordinal
// because handles start at 1000.
int fake_retain(Api::Context* context, Api::Device device) {
  if (int s = g_driver->status_of("retain", device - 1000)) return s;
  ++g_driver->retained;
  *context = reinterpret_cast<Api::Context>(static_cast<uintptr_t>(device));
  return kCudaSuccess;
}
// Release and pop never fail, so every cleanup path brings the counters back down.
int fake_release(Api::Device) {
  --g_driver->retained;
  return kCudaSuccess;
}
int fake_push(Api::Context) {
  if (int s = g_driver->status_of("push")) return s;
  ++g_driver->pushed;
  return kCudaSuccess;
}
int fake_pop(Api::Context* context) {
  --g_driver->pushed;
  *context = nullptr;
  return kCudaSuccess;
}
// Synchronize keeps no state. A scripted "sync" status is how a failure after allocation and
// memset is injected.
int fake_synchronize() { return g_driver->status_of("sync"); }
// Fixed values: 1 GiB free of 2 GiB total.
int fake_mem_get_info(size_t* free, size_t* total) {
  *free = 1u << 30;
  *total = 1u << 31;
  return kCudaSuccess;
}
// Every allocation returns the same fake address; only the allocated count matters to the tests.
int fake_alloc(Api::DevicePointer* pointer, size_t) {
  if (int s = g_driver->status_of("alloc")) return s;
  ++g_driver->allocated;
  *pointer = 0xdead0000;
  return kCudaSuccess;
}
int fake_memset(Api::DevicePointer, unsigned char value, size_t count) {
  if (int s = g_driver->status_of("memset")) return s;
  g_driver->memsets.emplace_back(count, value);
  return kCudaSuccess;
}
int fake_free(Api::DevicePointer) {
  --g_driver->allocated;
  return kCudaSuccess;
}
// Only status 4242 gets a name from the driver, and every other status fails here. So names such
// as CUDA_ERROR_SYSTEM_DRIVER_MISMATCH in expected texts come from the code under test, and a
// status it does not know, such as 77777, prints as CUresult(77777).
int fake_error_name(int status, const char** name) {
  if (status == 4242) {
    *name = "CUDA_ERROR_FROM_THE_FUTURE";
    return kCudaSuccess;
  }
  return 1;
}
// The thread_local string keeps the returned pointer valid after return, until the next call on
// the same thread. Embedding the status in the text lets each expected message show which status
// was described.
int fake_error_string(int status, const char** text) {
  if (g_driver->error_string_fails) return 1;
  static thread_local std::string description;
  description = "fake description " + std::to_string(status);
  *text = description.c_str();
  return kCudaSuccess;
}

// Fills every entry point the tests reach. The fixture keeps the result, so a test can copy it and
// null out members, as DescribesStatusesWithoutTheDriversHelp does.
Api fake_api() {
  Api api;
  api.init = fake_init;
  api.device_get_count = fake_get_count;
  api.device_get = fake_device_get;
  api.device_get_name = fake_get_name;
  api.device_get_uuid = fake_get_uuid;
  api.device_get_attribute = fake_get_attribute;
  api.primary_context_retain = fake_retain;
  api.primary_context_release = fake_release;
  api.context_push = fake_push;
  api.context_pop = fake_pop;
  api.context_synchronize = fake_synchronize;
  api.mem_get_info = fake_mem_get_info;
  api.mem_alloc = fake_alloc;
  api.memset_d8 = fake_memset;
  api.mem_free = fake_free;
  api.get_error_name = fake_error_name;
  api.get_error_string = fake_error_string;
  return api;
}

// UUID byte i is seed + i*0x11, truncated to a byte. Seed 0x0f gives 0f 20 31 42 and so on, which
// enumeration prints as GPU-0f203142-....
FakeDevice fake_device(std::string name, unsigned char seed) {
  FakeDevice d;
  d.name = std::move(name);
  for (size_t i = 0; i < d.uuid.size(); ++i) d.uuid[i] = static_cast<unsigned char>(seed + i * 0x11);
  return d;
}

// A CudaProvider over the scripted table, as the real provider is over the driver's.
class FakeDriverProvider final : public CudaProvider {
 public:
  // Keeps a reference, so the Api must outlive the provider; the fixture's api member does.
  explicit FakeDriverProvider(const Api& api) : api_(api) {}
  CudaProbeResult<std::vector<CudaVisibleDevice>> enumerate_visible_cuda_devices() const override {
    return enumerate_cuda_devices(api_);
  }
  CudaProbeResult<CudaDeviceInfo> probe_cuda(uint64_t ordinal) const override {
    return probe_cuda_device(api_, ordinal);
  }

 private:
  const Api& api_;
};

class CudaDriverTest : public ::testing::Test {
 protected:
  void SetUp() override { g_driver = &driver; }
  void TearDown() override {
    // Whatever a probe opened, it released.
    EXPECT_EQ(driver.retained, 0);
    EXPECT_EQ(driver.pushed, 0);
    EXPECT_EQ(driver.allocated, 0);
    g_driver = nullptr;
  }
  FakeDriver driver;
  Api api = fake_api();
};

// ---- driver library -------------------------------------------------------------------

TEST(CudaDriverLibrary, MissingLibraryReadsAsNoDevice) {
  // A library that cannot be loaded reads as no visible device rather than a probe failure, so
  // auto can fall back to CPU quietly.
  auto missing = open_cuda_driver_library("libkorvane-no-such-driver.so.1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), CudaProbeError::no_visible_device());

  // A library that loads but is no CUDA driver.
  auto not_a_driver = open_cuda_driver_library("libm.so.6");
  ASSERT_FALSE(not_a_driver.has_value());
  EXPECT_EQ(not_a_driver.error().kind, Kind::ProbeFailed);
  // The message names both the library and cuInit, the entry point found missing.
  EXPECT_EQ(not_a_driver.error().message, "the CUDA driver library libm.so.6 lacks the entry point cuInit");
}

TEST(CudaDriverLibrary, RealProviderWithoutDriverSeesNoDevice) {
  // The test only means something where the real driver cannot be loaded, so any loadable
  // kCudaDriverLibrary skips it.
  if (void* handle = dlopen(kCudaDriverLibrary, RTLD_NOW | RTLD_LOCAL)) {
    dlclose(handle);
    GTEST_SKIP() << "a CUDA driver library is installed on this machine";
  }
  DriverCudaProvider provider;
  EXPECT_EQ(provider.enumerate_visible_cuda_devices().error(), CudaProbeError::no_visible_device());
  EXPECT_EQ(provider.probe_cuda(0).error(), CudaProbeError::no_visible_device());
  // The reranker's provider reaches the same missing library and reports the same error.
  EXPECT_EQ(RerankerCudaProvider{}.enumerate_visible_cuda_devices().error(), CudaProbeError::no_visible_device());

  // Through the policies: auto falls back, cuda:N is refused with the same reason.
  auto automatic = resolve_embed_device_policy(DevicePolicy::automatic(), true, BgeCudaProvider{});
  // Auto resolves with no effective device, that is CPU, and records NoVisibleCudaDevice as the
  // reason.
  ASSERT_TRUE(automatic.has_value());
  EXPECT_FALSE(automatic->effective_device.has_value());
  EXPECT_EQ(automatic->reason, DeviceFallbackReason::NoVisibleCudaDevice);
  // An explicit ordinal yields an error instead of a fallback, and its message carries the reason
  // name.
  auto cuda2 = resolve_reranker_device_policy(DevicePolicy::cuda(2), true, RerankerCudaProvider{});
  ASSERT_FALSE(cuda2.has_value());
  EXPECT_EQ(cuda2.error().message(), "cuda:2 requested for reranking but unavailable: NoVisibleCudaDevice");
}

// ---- classification -------------------------------------------------------------------

TEST_F(CudaDriverTest, ClassifiesDriverStatuses) {
  struct Case {
    int status;
    Kind kind;
    std::string message;
  };
  // Statuses 34 and 100 mean no device and carry no message. Every other status here pairs a name
  // with the fake's description, and any status not classed as NoVisibleDevice or Incompatible
  // comes out as ProbeFailed, the unknown 77777 included.
  const std::vector<Case> cases = {
      {34, Kind::NoVisibleDevice, ""},
      {100, Kind::NoVisibleDevice, ""},
      {209, Kind::Incompatible, R"(DriverError(CUDA_ERROR_NO_BINARY_FOR_GPU, "fake description 209"))"},
      {222, Kind::Incompatible, R"(DriverError(CUDA_ERROR_UNSUPPORTED_PTX_VERSION, "fake description 222"))"},
      {803, Kind::Incompatible, R"(DriverError(CUDA_ERROR_SYSTEM_DRIVER_MISMATCH, "fake description 803"))"},
      {804, Kind::Incompatible,
       R"(DriverError(CUDA_ERROR_COMPAT_NOT_SUPPORTED_ON_DEVICE, "fake description 804"))"},
      {2, Kind::ProbeFailed, R"(DriverError(CUDA_ERROR_OUT_OF_MEMORY, "fake description 2"))"},
      {101, Kind::ProbeFailed, R"(DriverError(CUDA_ERROR_INVALID_DEVICE, "fake description 101"))"},
      {4242, Kind::ProbeFailed, R"(DriverError(CUDA_ERROR_FROM_THE_FUTURE, "fake description 4242"))"},
      {77777, Kind::ProbeFailed, R"(DriverError(CUresult(77777), "fake description 77777"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Passing &api lets the classifier call fake_error_name and fake_error_string to build the
    // text.
    auto error = classify_cuda_driver_error(c.status, &api);
    EXPECT_EQ(error.kind, c.kind);
    EXPECT_EQ(error.message, c.message);
  }
}

TEST_F(CudaDriverTest, DescribesStatusesWithoutTheDriversHelp) {
  // With cuGetErrorString failing, the description becomes a fixed sentence while the name still
  // comes from the code's own table.
  driver.error_string_fails = true;
  EXPECT_EQ(cuda_status_text(803, &api),
            R"(DriverError(CUDA_ERROR_SYSTEM_DRIVER_MISMATCH, "cuGetErrorString could not describe this status"))");
  // A null Api yields neither name nor description, so 4242, whose name only the fake knew, falls
  // back to CUresult(4242).
  EXPECT_EQ(cuda_status_text(4242, nullptr),
            R"(DriverError(CUresult(4242), "cuGetErrorString could not describe this status"))");
  // Null entry points behave like failing ones: 999 is still named CUDA_ERROR_UNKNOWN and
  // classified as ProbeFailed.
  Api bare = api;
  bare.get_error_name = nullptr;
  bare.get_error_string = nullptr;
  EXPECT_EQ(classify_cuda_driver_error(999, &bare),
            CudaProbeError::probe_failed(
                R"(DriverError(CUDA_ERROR_UNKNOWN, "cuGetErrorString could not describe this status"))"));
}

// ---- enumeration ----------------------------------------------------------------------

TEST_F(CudaDriverTest, EnumeratesEveryDeviceInOrdinalOrder) {
  // Explicit UUID bytes make the expected string check the 8-4-4-4-12 grouping and the lower-case
  // hex digits.
  auto d0 = fake_device("NVIDIA Fake A100", 0x00);
  d0.uuid = {0x00, 0xab, 0x01, 0xff, 0x10, 0x2f, 0x30, 0x4e, 0x5d, 0x6c, 0x7b, 0x8a, 0x99, 0xa8, 0xb7, 0xc6};
  auto d1 = fake_device("NVIDIA Fake T4", 0x0f);
  d1.major = 7;
  d1.minor = 5;
  driver.devices = {d0, d1};

  auto devices = enumerate_cuda_devices(api);
  ASSERT_TRUE(devices.has_value()) << devices.error().to_string();
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0],
            (CudaVisibleDevice{0, "GPU-00ab01ff-102f-304e-5d6c-7b8a99a8b7c6", "NVIDIA Fake A100", "8.6"}));
  EXPECT_EQ((*devices)[1].ordinal, 1u);
  EXPECT_EQ((*devices)[1].uuid, "GPU-0f203142-5364-7586-97a8-b9cadbecfd0e");
  EXPECT_EQ((*devices)[1].compute_capability, "7.5");
  // One enumeration makes exactly one cuInit call.
  EXPECT_EQ(driver.init_calls, 1);

  // The driver is initialised again on every enumeration.
  ASSERT_TRUE(enumerate_cuda_devices(api).has_value());
  EXPECT_EQ(driver.init_calls, 2);
}

TEST_F(CudaDriverTest, EnumerationFailures) {
  struct Case {
    std::string name;
    std::map<std::string, int> fail;
    int count_override;
    std::optional<CudaProbeError> error;  // nullopt: an empty list
  };
  const std::string mismatch = R"(DriverError(CUDA_ERROR_SYSTEM_DRIVER_MISMATCH, "fake description 803"))";
  // Each row scripts one failure against two devices. Init statuses 100 and 34 both mean no device
  // while 803 is incompatible, and later failures are classified as in ClassifiesDriverStatuses.
  const std::vector<Case> cases = {
      {"no device", {{"init", 100}}, -2, CudaProbeError::no_visible_device()},
      {"stub library", {{"init", 34}}, -2, CudaProbeError::no_visible_device()},
      {"driver mismatch", {{"init", 803}}, -2, CudaProbeError::incompatible(mismatch)},
      {"count fails", {{"count", 3}}, -2,
       CudaProbeError::probe_failed(R"(DriverError(CUDA_ERROR_NOT_INITIALIZED, "fake description 3"))")},
      {"negative count", {}, -1, CudaProbeError::probe_failed("CUDA driver returned a negative device count")},
      {"zero devices", {}, 0, std::nullopt},
      {"name of device 1 fails", {{"name@1", 999}}, -2,
       CudaProbeError::probe_failed(R"(DriverError(CUDA_ERROR_UNKNOWN, "fake description 999"))")},
      {"device 1 cannot be had", {{"get@1", 101}}, -2,
       CudaProbeError::probe_failed(R"(DriverError(CUDA_ERROR_INVALID_DEVICE, "fake description 101"))")},
      {"uuid of device 0 fails", {{"uuid@0", 2}}, -2,
       CudaProbeError::probe_failed(R"(DriverError(CUDA_ERROR_OUT_OF_MEMORY, "fake description 2"))")},
      {"major of device 1 fails", {{"attr75@1", 209}}, -2,
       CudaProbeError::incompatible(R"(DriverError(CUDA_ERROR_NO_BINARY_FOR_GPU, "fake description 209"))")},
      {"minor of device 0 fails", {{"attr76@0", 1}}, -2,
       CudaProbeError::probe_failed(R"(DriverError(CUDA_ERROR_INVALID_VALUE, "fake description 1"))")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The driver is reset for each case, and fail and count_override are replaced wholesale, so no
    // script leaks into the next row.
    driver.devices = {fake_device("A", 0x10), fake_device("B", 0x20)};
    driver.fail = c.fail;
    driver.count_override = c.count_override;
    auto devices = enumerate_cuda_devices(api);
    // A failure on device 1 after device 0 succeeded must still yield an error, not a partial
    // list.
    if (c.error) {
      ASSERT_FALSE(devices.has_value()) << "devices gathered so far must be dropped";
      EXPECT_EQ(devices.error(), *c.error);
    } else {
      ASSERT_TRUE(devices.has_value());
      EXPECT_TRUE(devices->empty());
    }
  }
}

TEST_F(CudaDriverTest, DeviceNamesAreBoundedAndMadeValidText) {
  // Device 0's 256-byte name fills the buffer without a terminator, device 1 has invalid bytes,
  // and device 2 is valid two-byte UTF-8 that must pass through unchanged.
  driver.devices = {fake_device(std::string(256, 'A'), 0), fake_device("Bad \xff\xfe name \xc3", 1),
                    fake_device("Caf\xc3\xa9", 2)};
  auto devices = enumerate_cuda_devices(api);
  ASSERT_TRUE(devices.has_value());
  // Reading stops one byte short of the 256-byte buffer, so 256 A's come back as 255.
  EXPECT_EQ((*devices)[0].name, std::string(255, 'A'));
  // Each invalid byte becomes one U+FFFD replacement sequence EF BF BD: \xff, \xfe and the
  // trailing lone \xc3 give three.
  EXPECT_EQ((*devices)[1].name, "Bad \xEF\xBF\xBD\xEF\xBF\xBD name \xEF\xBF\xBD");
  EXPECT_EQ((*devices)[2].name, "Caf\xc3\xa9");
}

// ---- probe ----------------------------------------------------------------------------

TEST_F(CudaDriverTest, ProbeExercisesTheDeviceAndReportsItsRecord) {
  driver.devices = {fake_device("A", 0x10), fake_device("B", 0x20)};
  auto info = probe_cuda_device(api, 1);
  ASSERT_TRUE(info.has_value()) << info.error().to_string();
  // The probe's UUID is compared with enumeration's formatting of the same bytes.
  auto listed = enumerate_cuda_devices(api).value()[1];
  // The probe leaves both optional fields empty; name and compute capability are device 1's.
  EXPECT_EQ(*info, (CudaDeviceInfo{1, listed.uuid, "B", std::nullopt, "8.6", std::nullopt}));
  // One float allocated, cleared to zero and freed again (the fixture checks the balance).
  ASSERT_EQ(driver.memsets.size(), 1u);
  EXPECT_EQ(driver.memsets[0], (std::pair<size_t, unsigned char>{sizeof(float), 0}));
}

TEST_F(CudaDriverTest, ProbeFailuresReleaseWhatWasOpened) {
  struct Case {
    std::string name;
    std::map<std::string, int> fail;
    std::vector<int> extra_openable;
    uint64_t ordinal;
    CudaProbeError error;
  };
  // Builds the expected ProbeFailed text for a status in the fake's description format.
  auto failed = [](int status, const char* name) {
    return CudaProbeError::probe_failed("DriverError(" + std::string(name) + ", \"fake description " +
                                        std::to_string(status) + "\")");
  };
  // Each row fails one step, from init through synchronize. In "opens but is not enumerated",
  // ordinal 5 gets a handle yet the count is 1, so the probe reports no visible device rather than
  // using a device enumeration never listed.
  const std::vector<Case> cases = {
      {"init", {{"init", 100}}, {}, 0, CudaProbeError::no_visible_device()},
      {"device cannot be opened", {}, {}, 5, failed(101, "CUDA_ERROR_INVALID_DEVICE")},
      {"opens but is not enumerated", {}, {5}, 5, CudaProbeError::no_visible_device()},
      {"context", {{"retain@0", 46}}, {}, 0, failed(46, "CUDA_ERROR_DEVICE_UNAVAILABLE")},
      {"push", {{"push", 201}}, {}, 0, failed(201, "CUDA_ERROR_INVALID_CONTEXT")},
      {"allocation", {{"alloc", 2}}, {}, 0, failed(2, "CUDA_ERROR_OUT_OF_MEMORY")},
      {"memset", {{"memset", 700}}, {}, 0, failed(700, "CUDA_ERROR_ILLEGAL_ADDRESS")},
      {"synchronize", {{"sync", 209}}, {}, 0,
       CudaProbeError::incompatible(R"(DriverError(CUDA_ERROR_NO_BINARY_FOR_GPU, "fake description 209"))")},
      {"enumeration after the probe", {{"name@0", 999}}, {}, 0, failed(999, "CUDA_ERROR_UNKNOWN")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    driver.devices = {fake_device("A", 0x10)};
    driver.fail = c.fail;
    driver.extra_openable = c.extra_openable;
    auto info = probe_cuda_device(api, c.ordinal);
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error(), c.error);
    // Checked for each case, because TearDown only sees the state after the last one.
    EXPECT_EQ(driver.retained, 0);
    EXPECT_EQ(driver.pushed, 0);
    EXPECT_EQ(driver.allocated, 0);
  }
}

TEST_F(CudaDriverTest, OrdinalBeyondTheDriversRangeIsNoDevice) {
  driver.devices = {fake_device("A", 0x10)};
  // 2^32 must not be narrowed onto device 0.
  for (uint64_t ordinal : {uint64_t{1} << 31, uint64_t{1} << 32, UINT64_MAX}) {
    SCOPED_TRACE(ordinal);
    // 2^31 already exceeds the int the driver's device call takes, so all three ordinals are
    // refused as absent.
    EXPECT_EQ(probe_cuda_device(api, ordinal).error(), CudaProbeError::no_visible_device());
  }
  // The range check happens before the driver is initialised.
  EXPECT_EQ(driver.init_calls, 0);
}

// The real enumeration and probe feed the policies: the probe attests the enumerated UUID.
TEST_F(CudaDriverTest, PoliciesOverTheDriverProvider) {
  driver.devices = {fake_device("A", 0x10), fake_device("B", 0x20)};
  // The policies see this provider the same way they would see DriverCudaProvider.
  FakeDriverProvider provider(api);

  auto embed = resolve_embed_device_policy(DevicePolicy::automatic(), true, provider);
  ASSERT_TRUE(embed.has_value());
  ASSERT_TRUE(embed->effective_device.has_value());
  EXPECT_EQ(embed->effective_device->ordinal, 0u);
  // The selected UUID is the one the probe attested, equal to the enumerated entry for device 0.
  EXPECT_EQ(embed->selected_cuda_uuid, embed->visible_cuda_devices[0].uuid);
  EXPECT_FALSE(embed->reason.has_value());

  // Device 0 cannot allocate: the cross-encoder moves on to device 1, the embedder does not.
  driver.fail = {{"retain@0", 2}};
  auto reranker = resolve_reranker_device_policy(DevicePolicy::automatic(), true, provider);
  ASSERT_TRUE(reranker.has_value());
  ASSERT_TRUE(reranker->effective_device.has_value());
  EXPECT_EQ(reranker->effective_device->ordinal, 1u);
  auto embed_again = resolve_embed_device_policy(DevicePolicy::automatic(), true, provider);
  ASSERT_TRUE(embed_again.has_value());
  EXPECT_FALSE(embed_again->effective_device.has_value());
  // The embedder tries only the lowest ordinal and reports that probe's reason instead of moving
  // on.
  EXPECT_EQ(embed_again->reason, DeviceFallbackReason::CudaProbeFailed);

  // An incompatible init fails enumeration, so an explicit cuda:0 is refused with
  // CudaIncompatible.
  driver.fail = {{"init", 803}};
  auto cuda0 = resolve_embed_device_policy(DevicePolicy::cuda(0), true, provider);
  ASSERT_FALSE(cuda0.has_value());
  EXPECT_EQ(cuda0.error().message(), "cuda:0 requested but unavailable: CudaIncompatible");
}

}  // namespace
}  // namespace korvane
