// The CUDA driver as loaded at run time: a child process of this test finds a stand-in
// libcuda.so.1 (built by the tests, scripted by environment variables) on its library
// path, or finds none, and reports what the real loading, enumeration, probe, device
// policy and GPU allocation witness make of it, and what driver resources stay held.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "embedder/cuda_device_provider.h"
#include "embedder/cuda_driver.h"
#include "embedder/device_policy.h"
#include "embedder/gpu_witness.h"
#include "embedder/reranker_device_policy.h"
#include "tests/support/fake_embedder.h"
#include "tests/support/self_spawn.h"

namespace korvane {
namespace {

// The child finds its report path in kReportVariable, whose presence also marks it as the child.
// kLoadVariable sets how many bytes the witness's model allocates on the device.
constexpr const char* kReportVariable = "KORVANE_FAKE_CUDA_REPORT";
constexpr const char* kLoadVariable = "KORVANE_FAKE_CUDA_TEST_LOAD_BYTES";
// 1 MiB = 1048576 bytes, the unit of every size below.
constexpr uint64_t kMiB = 1ull << 20;

// ---- the child: runs the real paths and writes one "key: value" line for each ----------

std::string describe(const CudaVisibleDevice& d) {
  // These describe overloads produce the exact text the expected reports compare against; a
  // missing field prints as "?".
  return std::to_string(d.ordinal) + " " + d.uuid + " '" + d.name + "' " + d.compute_capability.value_or("?");
}

std::string describe(const CudaDeviceInfo& d) {
  return std::to_string(d.ordinal) + " " + d.uuid.value_or("?") + " '" + d.name.value_or("?") + "' " +
         d.compute_capability.value_or("?");
}

// Serves both the embedder's and the cross-encoder's resolutions. A refusal prints its message, a
// CPU result prints its fallback reason word (or "-" when it has none), and a CUDA result prints
// the device.
template <class Resolution, class Error>
std::string describe(const std::expected<Resolution, Error>& r) {
  if (!r) return "refused " + r.error().message();
  if (!r->effective_device) return std::string("cpu ") + (r->reason ? fallback_reason_code_word(*r->reason) : "-");
  return "cuda " + describe(*r->effective_device);
}

// A model whose weights are `bytes` of device memory, held until it is dropped.
class DeviceResidentEmbedder : public testing::FakeEmbedder {
 public:
  DeviceResidentEmbedder(const CudaDriverApi& api, CudaDriverApi::DevicePointer pointer)
      : FakeEmbedder(static_cast<uint32_t>(kWitnessDimension)), api_(api), pointer_(pointer) {}
  ~DeviceResidentEmbedder() override { api_.mem_free(pointer_); }

 private:
  const CudaDriverApi& api_;
  CudaDriverApi::DevicePointer pointer_;
};

// A policy that fails to parse is returned as that error, without resolving anything.
std::expected<DeviceResolution, EmbedDevicePolicyError> resolve(const char* policy) {
  auto parsed = parse_embed_device_policy(policy);
  if (!parsed) return std::unexpected(parsed.error());
  return resolve_embed_device_policy(*parsed, true, BgeCudaProvider{});
}

// Runs the real allocation witness. Resolution is "auto", fetching yields empty weights, and
// building allocates kLoadVariable bytes, or 100 MiB (104857600) by default. The expected texts
// show 64 MiB (67108864) as the declared floor and 1 MiB as the control allocation.
std::string run_witness() {
  WitnessEnvironment env;
  env.resolve = [] { return resolve("auto"); };
  env.fetch = [] { return loader::LoadResult(loader::LoadedWeights{}); };
  env.build = [](loader::LoadedWeights, const RetainedCudaDevice&) -> std::expected<SharedEmbedder, EmbedderLoadError> {
    const auto& api = process_cuda_driver()->api();
    const char* load = std::getenv(kLoadVariable);
    CudaDriverApi::DevicePointer pointer = 0;
    // A failed device allocation becomes a model-deserialize error carrying the driver status.
    if (int status = api.mem_alloc(&pointer, load ? std::stoull(load) : 100 * kMiB); status != kCudaSuccess) {
      return std::unexpected(EmbedderLoadError::ModelDeserialize{"load status " + std::to_string(status)});
    }
    return std::make_shared<DeviceResidentEmbedder>(api, pointer);
  };
  auto witness = run_allocation_witness({0, 64 * kMiB, kMiB, 4}, env);
  // A refused witness prints as its code word and message, which the cases compare against.
  if (!witness) return std::string(witness.error().code_word()) + ": " + witness.error().message();
  return "ok " + witness->device_uuid + " '" + witness->device_name + "' " + witness->compute_capability +
         " delta=" + int128_text(witness->delta_bytes) + " total=" + std::to_string(witness->total_bytes) +
         " blocks=" + std::to_string(witness->control_block_count) +
         " control=" + int128_text(witness->control_delta_bytes);
}

// Reports what the loaded driver library still holds. RTLD_NOLOAD finds the library only if this
// process already loaded it, so a process that never loaded it reads "no library". Only the test
// library exports korvane_fake_cuda_state; any other library gets the fixed text. dlopen adds a
// reference that dlclose drops again.
std::string held_by_driver() {
  void* library = dlopen(kCudaDriverLibrary, RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return "no library";
  auto state = reinterpret_cast<void (*)(int*, int*, int*)>(dlsym(library, "korvane_fake_cuda_state"));
  std::string text = "not the stand-in";
  if (state != nullptr) {
    int retained = 0, pushed = 0, allocations = 0;
    state(&retained, &pushed, &allocations);
    text = "contexts=" + std::to_string(retained) + " pushed=" + std::to_string(pushed) +
           " allocations=" + std::to_string(allocations);
  }
  dlclose(library);
  return text;
}

// The DISABLED_ prefix keeps gtest from running this in an ordinary run; the parent runs it by
// name in a child, and without the report variable it skips.
TEST(FakeDriverChild, DISABLED_Report) {
  const char* path = std::getenv(kReportVariable);
  if (path == nullptr) GTEST_SKIP() << "run by CudaDriverAtRunTime in a child process";
  std::ofstream out(path);
  // The driver is loaded once per process, and every path below shares that result.
  const auto& driver = process_cuda_driver();
  out << "driver: " << (driver ? "loaded" : driver.error().to_string()) << "\n";

  const DriverCudaProvider provider;
  auto devices = provider.enumerate_visible_cuda_devices();
  out << "enumerate: ";
  if (!devices) {
    out << devices.error().to_string();
  } else {
    out << devices->size();
    for (const auto& d : *devices) out << " | " << describe(d);
  }
  out << "\n";
  // Probes ordinals 0 and 1, so the one-device cases show both a working and a missing ordinal.
  for (uint64_t ordinal : {0u, 1u}) {
    auto probed = provider.probe_cuda(ordinal);
    out << "probe" << ordinal << ": " << (probed ? describe(*probed) : probed.error().to_string()) << "\n";
  }
  out << "auto: " << describe(resolve("auto")) << "\n";
  out << "cuda:1: " << describe(resolve("cuda:1")) << "\n";
  out << "reranker auto: "
      << describe(resolve_reranker_device_policy(*parse_reranker_device_policy("auto"), true, RerankerCudaProvider{}))
      << "\n";
  // The witness runs before "held" is read, so "held" shows whatever the witness and the probes
  // failed to give back.
  out << "witness: " << run_witness() << "\n";
  out << "held: " << held_by_driver() << "\n";
}

// ---- the parent: one child per scripted driver ------------------------------------------

using Report = std::map<std::string, std::string>;

// Splits each line at its first ": "; a line without one is skipped, and a repeated key keeps its
// last value.
Report parse_report(const std::filesystem::path& path) {
  Report report;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(": ");
    if (colon != std::string::npos) report[line.substr(0, colon)] = line.substr(colon + 2);
  }
  return report;
}

// Runs the child with this process's environment, minus every variable a case scripts,
// plus `variables`; returns its report (empty when it failed).
Report run_child(const std::map<std::string, std::string>& variables, const std::filesystem::path& report_path) {
  // Drops every variable a case scripts, so nothing leaks from the parent. LD_LIBRARY_PATH is
  // replaced whole, so only the case's own directory is searched for libcuda.so.1.
  std::vector<std::string> entries;
  for (const std::string& entry : testing::current_environment()) {
    if (entry.starts_with("KORVANE_FAKE_CUDA") || entry.starts_with("LD_LIBRARY_PATH=") ||
        entry.starts_with("KORVANE_EMBED_DEVICE=")) {
      continue;
    }
    entries.push_back(entry);
  }
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  entries.push_back(std::string(kReportVariable) + "=" + report_path.string());
  // A child that exits nonzero yields an empty report, which the caller asserts against.
  if (testing::run_test_in_child("FakeDriverChild.DISABLED_Report", std::move(entries)) != 0) return {};
  return parse_report(report_path);
}

// The test libraries' root directory; "complete" has every entry point, while the "partial" case
// expects cuMemsetD8_v2 to be missing.
const std::string kFakeDir = KORVANE_FAKE_CUDA_DIR;
const std::string kComplete = kFakeDir + "/complete";

struct DriverCase {
  std::string name;
  std::map<std::string, std::string> variables;
  Report expected;  // the keys checked; "held" is always checked by the loop
};

// A scripted device is "name|uuid|capability", and devices are joined by ';'. The UUID prints as
// "GPU-" followed by its 32 hex digits grouped 8-4-4-4-12.
const std::string kOrin = "NVIDIA Orin|ab000102030405060708090a0b0c0d0e|8.7";
const std::string kOrinText = "GPU-ab000102-0304-0506-0708-090a0b0c0d0e 'NVIDIA Orin' 8.7";
// The literal is split after \xff because a hex escape would also swallow the hex letters of
// "Card". The expected text has the byte replaced by the UTF-8 replacement character EF BF BD.
const std::string kSecond = "Second\xff" "Card|00112233445566778899aabbccddeeff|9.0";
const std::string kSecondText = "GPU-00112233-4455-6677-8899-aabbccddeeff 'Second\xEF\xBF\xBD" "Card' 9.0";
const std::string kNone = "NoVisibleDevice";
const std::string kReleased = "contexts=0 pushed=0 allocations=0";

// Builds the nested quoting of a probe failure: the driver error's own quotes appear escaped
// inside the quoted message.
std::string probe_failed(const std::string& name, const std::string& description) {
  return "ProbeFailed { message: \"DriverError(" + name + ", \\\"" + description + "\\\")\" }";
}
// The description expected for a status to which the test library gives no text.
const std::string kUndescribed = "cuGetErrorString could not describe this status";

// Each case scripts the library through environment variables, for example KORVANE_FAKE_CUDA_FAIL
// as "function=status" or "function@ordinal=status", and lists only the report keys it checks.
std::vector<DriverCase> driver_cases() {
  return {
      {"a driver lacking an entry point",
       {{"LD_LIBRARY_PATH", kFakeDir + "/partial"}, {"KORVANE_FAKE_CUDA_DEVICES", kOrin}},
       {{"driver",
         "ProbeFailed { message: \"the CUDA driver library libcuda.so.1 lacks the entry point cuMemsetD8_v2\" }"},
        {"enumerate",
         "ProbeFailed { message: \"the CUDA driver library libcuda.so.1 lacks the entry point cuMemsetD8_v2\" }"},
        {"auto", "cpu cuda_probe_failed"},
        {"witness", "cpu_fallback: gpu witness resolved to CPU (cuda_probe_failed); no witness was written"},
        {"held", "no library"}}},
      {"cuInit finds no device",
       {{"KORVANE_FAKE_CUDA_FAIL", "cuInit=100"}, {"KORVANE_FAKE_CUDA_DEVICES", kOrin}},
       {{"driver", "loaded"}, {"enumerate", kNone}, {"probe0", kNone}, {"auto", "cpu no_visible_cuda_device"},
        {"witness", "cpu_fallback: gpu witness resolved to CPU (no_visible_cuda_device); no witness was written"}}},
      {"cuInit reports a driver mismatch",
       {{"KORVANE_FAKE_CUDA_FAIL", "cuInit=803"}},
       {{"enumerate",
         "Incompatible { message: \"DriverError(CUDA_ERROR_SYSTEM_DRIVER_MISMATCH, \\\"system has unsupported "
         "display driver / cuda driver combination\\\")\" }"},
        {"auto", "cpu cuda_incompatible"}}},
      {"cuInit fails with a status of no known name",
       {{"KORVANE_FAKE_CUDA_FAIL", "cuInit=12345"}},
       {{"enumerate", probe_failed("CUresult(12345)", kUndescribed)}, {"auto", "cpu cuda_probe_failed"}}},
      {"no device",
       {},
       {{"enumerate", "0"}, {"auto", "cpu no_visible_cuda_device"},
        {"probe0", probe_failed("CUDA_ERROR_INVALID_DEVICE", kUndescribed)}}},
      {"one device",
       {{"KORVANE_FAKE_CUDA_DEVICES", kOrin}, {"KORVANE_FAKE_CUDA_MEMORY", std::to_string(6000 * kMiB) + ":" +
                                                                           std::to_string(8192 * kMiB)}},
       {{"enumerate", "1 | 0 " + kOrinText}, {"probe0", "0 " + kOrinText},
        {"probe1", probe_failed("CUDA_ERROR_INVALID_DEVICE", kUndescribed)}, {"auto", "cuda 0 " + kOrinText},
        {"cuda:1", "refused cuda:1 requested but unavailable: NoVisibleCudaDevice"},
        {"witness", "ok " + kOrinText + " delta=104857600 total=8589934592 blocks=1 "
                    "control=1048576"}}},
      {"two devices, the second named with an invalid byte",
       {{"KORVANE_FAKE_CUDA_DEVICES", kOrin + ";" + kSecond}},
       {{"enumerate", "2 | 0 " + kOrinText + " | 1 " + kSecondText}, {"probe1", "1 " + kSecondText},
        {"cuda:1", "cuda 1 " + kSecondText}}},
      {"a device whose UUID cannot be read fails the whole enumeration",
       {{"KORVANE_FAKE_CUDA_DEVICES", kOrin + ";" + kSecond}, {"KORVANE_FAKE_CUDA_FAIL", "cuDeviceGetUuid@1=999"}},
       {{"enumerate", probe_failed("CUDA_ERROR_UNKNOWN", "unknown error")},
        {"probe0", probe_failed("CUDA_ERROR_UNKNOWN", "unknown error")}, {"auto", "cpu cuda_probe_failed"}}},
      {"a negative device count",
       {{"KORVANE_FAKE_CUDA_DEVICES", kOrin}, {"KORVANE_FAKE_CUDA_COUNT", "-1"}},
       {{"enumerate", "ProbeFailed { message: \"CUDA driver returned a negative device count\" }"}}},
      {"the probe's context cannot be opened",
       {{"KORVANE_FAKE_CUDA_DEVICES", kOrin}, {"KORVANE_FAKE_CUDA_FAIL", "cuDevicePrimaryCtxRetain=46"}},
       {{"enumerate", "1 | 0 " + kOrinText},
        {"probe0", probe_failed("CUDA_ERROR_DEVICE_UNAVAILABLE", kUndescribed)}, {"auto", "cpu cuda_probe_failed"}}},
      {"the probe's clear fails after its allocation",
       {{"KORVANE_FAKE_CUDA_DEVICES", kOrin}, {"KORVANE_FAKE_CUDA_FAIL", "cuMemsetD8_v2=700"}},
       {{"probe0", probe_failed("CUDA_ERROR_ILLEGAL_ADDRESS", kUndescribed)}}},
      {"no device allocation succeeds",
       {{"KORVANE_FAKE_CUDA_DEVICES", kOrin}, {"KORVANE_FAKE_CUDA_ALLOCS_BEFORE_FAILURE", "0"}},
       {{"probe0", probe_failed("CUDA_ERROR_OUT_OF_MEMORY", "out of memory")}, {"auto", "cpu cuda_probe_failed"}}},
      {"the witness's load stays under the floor",
       {{"KORVANE_FAKE_CUDA_DEVICES", kOrin}, {kLoadVariable, std::to_string(10 * kMiB)}},
       {{"witness", "insufficient_delta: allocation delta 10485760 is below the declared floor 67108864"}}},
      {"allocations that do not move the free counter",
       {{"KORVANE_FAKE_CUDA_DEVICES", kOrin}, {"KORVANE_FAKE_CUDA_UNCOUNTED_ALLOCS", "1"}},
       {{"auto", "cuda 0 " + kOrinText},
        {"witness", "control_allocation_not_observed: control allocation of 1048576 bytes moved the counter by "
                    "only 0; the load delta is unattributable"}}},
      {"free memory cannot be read",
       {{"KORVANE_FAKE_CUDA_DEVICES", kOrin}, {"KORVANE_FAKE_CUDA_FAIL", "cuMemGetInfo_v2=201"}},
       {{"witness", "no_cuda_context: gpu memory was sampled with no current CUDA context: "
                    "DriverError(CUDA_ERROR_INVALID_CONTEXT, \"invalid device context\")"}}},
      {"a control block does not fit in free memory",
       {{"KORVANE_FAKE_CUDA_DEVICES", kOrin}, {"KORVANE_FAKE_CUDA_MEMORY", "524288:17179869184"}},
       {{"auto", "cuda 0 " + kOrinText},
        {"witness", "probe_failed: gpu witness probe failed: CUDA driver status 2: "
                    "DriverError(CUDA_ERROR_OUT_OF_MEMORY, \"out of memory\")"}}},
  };
}

// Runs one child per case, each writing its own report file under a directory named by this
// process's id.
TEST(CudaDriverAtRunTime, ScriptedDriversAsProbedAndWitnessed) {
  const auto dir = std::filesystem::temp_directory_path() / ("korvane_fake_cuda_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  int index = 0;
  for (const auto& c : driver_cases()) {
    SCOPED_TRACE(c.name);
    auto variables = c.variables;
    // emplace leaves a case's own LD_LIBRARY_PATH in place, so only cases without one get the
    // complete library.
    variables.emplace("LD_LIBRARY_PATH", kComplete);
    auto report = run_child(variables, dir / ("report" + std::to_string(index++)));
    // A failed child stops the test here, since its empty report would make every comparison fail.
    ASSERT_FALSE(report.empty()) << "the child process failed";
    for (const auto& [key, value] : c.expected) EXPECT_EQ(report[key], value) << key;
    // The cross-encoder's policy sees the driver as the embedder's does.
    EXPECT_EQ(report["reranker auto"], report["auto"]);
    // Every path gives back the contexts and memory it took.
    if (!c.expected.contains("held")) {
      // Unless a case sets its own "held", every context, push and allocation must have been
      // released.
      EXPECT_EQ(report["held"], kReleased);
    }
  }
  std::filesystem::remove_all(dir);
}

// Skipped where a real libcuda.so.1 can be loaded, since the child could find that library instead
// of none.
TEST(CudaDriverAtRunTime, NoDriverLibraryReadsAsNoVisibleDevice) {
  if (void* real = dlopen(kCudaDriverLibrary, RTLD_NOW | RTLD_LOCAL)) {
    dlclose(real);
    GTEST_SKIP() << "this machine has a CUDA driver library";
  }
  const auto dir = std::filesystem::temp_directory_path() / ("korvane_no_cuda_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stand-ins' parent directory holds no libcuda.so.1 itself.
  auto report = run_child({{"LD_LIBRARY_PATH", kFakeDir}}, dir / "report");
  // The directory is removed before the assertions, so a failing child still leaves nothing
  // behind.
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(report.empty()) << "the child process failed";
  const Report expected = {
      {"driver", kNone},
      {"enumerate", kNone},
      {"probe0", kNone},
      {"probe1", kNone},
      {"auto", "cpu no_visible_cuda_device"},
      {"cuda:1", "refused cuda:1 requested but unavailable: NoVisibleCudaDevice"},
      {"reranker auto", "cpu no_visible_cuda_device"},
      {"witness", "cpu_fallback: gpu witness resolved to CPU (no_visible_cuda_device); no witness was written"},
      {"held", "no library"},
  };
  // With no library at all, every path reads as no visible device, and the cuda:1 policy is
  // refused rather than falling back.
  for (const auto& [key, value] : expected) EXPECT_EQ(report[key], value) << key;
}

}  // namespace
}  // namespace korvane
