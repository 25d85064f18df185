// Device policies of the embedder and the cross-encoder: syntax, messages, environment
// handling, and every resolution branch against a scripted CUDA provider.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/text/utf8.h"
#include "embedder/cuda_provider.h"
#include "embedder/device_policy.h"
#include "embedder/device_policy_defaults.h"
#include "embedder/device_policy_steps.h"
#include "embedder/reranker_device_policy.h"

namespace korvane {
namespace {

using Reason = DeviceFallbackReason;
using ErrorKind = DevicePolicyErrorRecord::Kind;
using Outcome = std::expected<DeviceResolutionRecord, DevicePolicyErrorRecord>;

constexpr uint64_t kMaxU64 = UINT64_MAX;

// Every test device has compute capability 8.6 and a name derived from its ordinal; the UUID is
// the caller's.
CudaVisibleDevice device(uint64_t ordinal, std::string uuid) {
  return {ordinal, std::move(uuid), "Fake GPU " + std::to_string(ordinal), "8.6"};
}

// What a sound probe of `d` reports.
CudaDeviceInfo info_of(const CudaVisibleDevice& d) {
  // Ordinal, UUID, name and compute capability are copied from the enumerated record, and the
  // other two fields stay empty.
  return {d.ordinal, d.uuid, d.name, std::nullopt, d.compute_capability, std::nullopt};
}

// A provider that answers from a script and records what it was asked.
class ScriptedProvider final : public CudaProvider {
 public:
  // Defaults to an empty list, which reads as a driver with no devices.
  CudaProbeResult<std::vector<CudaVisibleDevice>> devices = std::vector<CudaVisibleDevice>{};
  std::map<uint64_t, CudaProbeResult<CudaDeviceInfo>> probes;  // missing ordinal: NoVisibleDevice

  // These are mutable because the provider interface is const. Tests read them to prove whether
  // the driver was asked, and in what order.
  mutable int enumerations = 0;
  mutable std::vector<uint64_t> probed;

  CudaProbeResult<std::vector<CudaVisibleDevice>> enumerate_visible_cuda_devices() const override {
    ++enumerations;
    return devices;
  }
  CudaProbeResult<CudaDeviceInfo> probe_cuda(uint64_t ordinal) const override {
    probed.push_back(ordinal);
    auto it = probes.find(ordinal);
    // An unscripted ordinal reads as a vanished device.
    if (it == probes.end()) return std::unexpected(CudaProbeError::no_visible_device());
    return it->second;
  }

  // Devices whose probes all succeed.
  static ScriptedProvider healthy(std::vector<CudaVisibleDevice> visible) {
    ScriptedProvider provider;
    // Probes are keyed by ordinal, so when two visible entries share an ordinal, the later entry's
    // info is the scripted answer.
    for (const auto& d : visible) provider.probes[d.ordinal] = info_of(d);
    provider.devices = std::move(visible);
    return provider;
  }
};

// Builds expected records through the library's own step helpers, so tests compare whole records
// rather than single fields.
DeviceResolutionRecord cpu(DevicePolicy policy, bool compiled, std::vector<CudaVisibleDevice> visible,
                           std::optional<Reason> reason) {
  return device_policy_steps::cpu_resolution(policy, compiled, std::move(visible), reason);
}

// Successful CUDA resolutions are only ever built with CUDA compiled in.
DeviceResolutionRecord on_cuda(DevicePolicy policy, CudaDeviceInfo info, std::vector<CudaVisibleDevice> visible) {
  return device_policy_steps::cuda_resolution(policy, true, std::move(info), std::move(visible));
}

// Converts the embedder's typed result into the shared record types, so both models' outcomes
// compare against one expected value.
Outcome resolve_embed(DevicePolicy policy, bool compiled, const CudaProvider& provider) {
  auto result = resolve_embed_device_policy(policy, compiled, provider);
  if (!result) return std::unexpected(static_cast<DevicePolicyErrorRecord>(result.error()));
  return static_cast<DeviceResolutionRecord>(*result);
}

Outcome resolve_reranker(DevicePolicy policy, bool compiled, const CudaProvider& provider) {
  auto result = resolve_reranker_device_policy(policy, compiled, provider);
  if (!result) return std::unexpected(static_cast<DevicePolicyErrorRecord>(result.error()));
  return static_cast<DeviceResolutionRecord>(*result);
}

// Flattens an outcome to one line for failure messages; missing optional fields print as -.
std::string describe(const Outcome& outcome) {
  if (!outcome) {
    const auto& e = outcome.error();
    return "error kind=" + std::to_string(static_cast<int>(e.kind)) + " value=" + e.value +
           " ordinal=" + std::to_string(e.ordinal) + " reason=" + fallback_reason_name(e.reason);
  }
  const auto& r = *outcome;
  std::string text = "policy=" + device_policy_text(r.requested_policy) +
                     " compiled=" + std::to_string(r.cuda_compiled) + " device=";
  text += r.effective_device ? "cuda:" + std::to_string(r.effective_device->ordinal) + "/" +
                                   r.effective_device->uuid.value_or("-") + "/" +
                                   r.effective_device->name.value_or("-")
                             : std::string("cpu");
  text += " visible=";
  for (const auto& d : r.visible_cuda_devices) text += std::to_string(d.ordinal) + ":" + d.uuid + ",";
  text += " selected=" + r.selected_cuda_uuid.value_or("-");
  text += " reason=" + std::string(r.reason ? fallback_reason_name(*r.reason) : "-");
  return text;
}

// ---- syntax ---------------------------------------------------------------------------

TEST(DevicePolicyParse, AcceptsExactlyTheThreeForms) {
  struct Case {
    std::string text;
    std::optional<DevicePolicy> policy;  // nullopt: InvalidPolicy
  };
  // Only the exact lower-case words are accepted, plus "cuda:" followed by one or more ASCII
  // digits. Leading zeros are allowed and the value must fit in 64 bits, so 18446744073709551615
  // parses and one more does not.
  const std::vector<Case> cases = {
      {"auto", DevicePolicy::automatic()},
      {"cpu", DevicePolicy::cpu()},
      {"cuda:0", DevicePolicy::cuda(0)},
      {"cuda:3", DevicePolicy::cuda(3)},
      {"cuda:0007", DevicePolicy::cuda(7)},
      {"cuda:18446744073709551615", DevicePolicy::cuda(kMaxU64)},
      {"cuda:000000000000000000000018446744073709551615", DevicePolicy::cuda(kMaxU64)},
      {"cuda:18446744073709551616", std::nullopt},
      {"cuda:99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"cuda:", std::nullopt},
      {"cuda", std::nullopt},
      {"AUTO", std::nullopt},
      {"Cpu", std::nullopt},
      {"Cuda:0", std::nullopt},
      {"CUDA:0", std::nullopt},
      {" auto", std::nullopt},
      {"cpu ", std::nullopt},
      {"cuda: 1", std::nullopt},
      {"cuda:1 ", std::nullopt},
      {"cuda:+1", std::nullopt},
      {"cuda:-1", std::nullopt},
      {"cuda:1.0", std::nullopt},
      {"cuda:0x1", std::nullopt},
      {"cuda:1a", std::nullopt},
      {"cuda::1", std::nullopt},
      {"gpu", std::nullopt},
      {"cuda0", std::nullopt},
      {std::string("cpu\0", 4), std::nullopt},
      {"cuda:\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is not an ASCII digit
  };
  // Both models share one grammar, and a rejected text is echoed unchanged in the InvalidPolicy
  // error.
  for (const auto& c : cases) {
    SCOPED_TRACE("text=" + c.text);
    auto embed = parse_embed_device_policy(c.text);
    auto reranker = parse_reranker_device_policy(c.text);
    if (c.policy) {
      ASSERT_TRUE(embed.has_value());
      ASSERT_TRUE(reranker.has_value());
      EXPECT_EQ(*embed, *c.policy);
      EXPECT_EQ(*reranker, *c.policy);
    } else {
      ASSERT_FALSE(embed.has_value());
      ASSERT_FALSE(reranker.has_value());
      EXPECT_EQ(embed.error(), EmbedDevicePolicyError{DevicePolicyErrorRecord::invalid_policy(c.text)});
      EXPECT_EQ(reranker.error(), RerankerDevicePolicyError{DevicePolicyErrorRecord::invalid_policy(c.text)});
    }
  }
}

TEST(DevicePolicyParse, TextFormParsesBack) {
  // Round-trips the two named policies and both ends of the ordinal range.
  for (auto policy : {DevicePolicy::automatic(), DevicePolicy::cpu(), DevicePolicy::cuda(0),
                      DevicePolicy::cuda(12), DevicePolicy::cuda(kMaxU64)}) {
    SCOPED_TRACE(device_policy_text(policy));
    EXPECT_EQ(parse_embed_device_policy(device_policy_text(policy)).value(), policy);
  }
  EXPECT_EQ(device_policy_text(DevicePolicy::cuda(7)), "cuda:7");
}

TEST(DevicePolicyParse, Utf8Validation) {
  struct Case {
    std::string text;
    bool valid;
  };
  // Valid UTF-8 here excludes overlong forms, surrogates, code points above U+10FFFF, truncated
  // sequences and bad continuation bytes.
  const std::vector<Case> cases = {
      {"", true},
      {"cuda:0", true},
      {"\xc3\xa9", true},                 // é
      {"\xe2\x82\xac", true},             // €
      {"\xf0\x9f\x98\x80", true},         // 😀
      {"\xf4\x8f\xbf\xbf", true},         // U+10FFFF
      {"\xff", false},                    // never a UTF-8 byte
      {"\x80", false},                    // lone continuation
      {"\xc0\x80", false},                // overlong NUL
      {"\xe0\x80\xaf", false},            // overlong '/'
      {"\xed\xa0\x80", false},            // surrogate U+D800
      {"\xf4\x90\x80\x80", false},        // past U+10FFFF
      {"\xe2\x82", false},                // truncated
      {"ok\xc3", false},                  // truncated at the end
      {"\xc3\x28", false},                // bad continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(text::is_valid_utf8(c.text), c.valid);
  }
}

// ---- messages -------------------------------------------------------------------------

TEST(DevicePolicyMessages, EmbedAndRerankerTexts) {
  struct Case {
    DevicePolicyErrorRecord error;
    std::string embed;
    std::string reranker;
  };
  // Invalid-policy messages quote the value with ", \, tab and newline escaped. Reranker messages
  // name the reranker's variable or add "for reranking" after the ordinal.
  const std::vector<Case> cases = {
      {DevicePolicyErrorRecord::invalid_policy("gpu"),
       R"(invalid KORVANE_EMBED_DEVICE="gpu"; expected auto, cpu, or cuda:N)",
       R"(invalid KORVANE_RERANK_DEVICE="gpu"; expected auto, cpu, or cuda:N)"},
      {DevicePolicyErrorRecord::invalid_policy(""),
       R"(invalid KORVANE_EMBED_DEVICE=""; expected auto, cpu, or cuda:N)",
       R"(invalid KORVANE_RERANK_DEVICE=""; expected auto, cpu, or cuda:N)"},
      {DevicePolicyErrorRecord::invalid_policy("a\"b\\c\td\n"),
       R"(invalid KORVANE_EMBED_DEVICE="a\"b\\c\td\n"; expected auto, cpu, or cuda:N)",
       R"(invalid KORVANE_RERANK_DEVICE="a\"b\\c\td\n"; expected auto, cpu, or cuda:N)"},
      {DevicePolicyErrorRecord::cuda_not_compiled(0),
       "cuda:0 requested but this artifact was built without CUDA",
       "cuda:0 requested for reranking but this artifact was built without CUDA"},
      {DevicePolicyErrorRecord::cuda_unavailable(3, Reason::NoVisibleCudaDevice),
       "cuda:3 requested but unavailable: NoVisibleCudaDevice",
       "cuda:3 requested for reranking but unavailable: NoVisibleCudaDevice"},
      {DevicePolicyErrorRecord::cuda_unavailable(kMaxU64, Reason::CudaIncompatible),
       "cuda:18446744073709551615 requested but unavailable: CudaIncompatible",
       "cuda:18446744073709551615 requested for reranking but unavailable: CudaIncompatible"},
      {DevicePolicyErrorRecord::cuda_unavailable(1, Reason::CudaProbeFailed),
       "cuda:1 requested but unavailable: CudaProbeFailed",
       "cuda:1 requested for reranking but unavailable: CudaProbeFailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.embed);
    EXPECT_EQ(EmbedDevicePolicyError{c.error}.message(), c.embed);
    EXPECT_EQ(RerankerDevicePolicyError{c.error}.message(), c.reranker);
  }
}

TEST(DevicePolicyMessages, ReasonWordsAndProbeErrors) {
  // Each reason has a snake_case code word and a CamelCase name, and cuda_unavailable messages
  // print the name.
  const std::vector<std::tuple<Reason, std::string, std::string>> reasons = {
      {Reason::CudaNotCompiled, "cuda_not_compiled", "CudaNotCompiled"},
      {Reason::NoVisibleCudaDevice, "no_visible_cuda_device", "NoVisibleCudaDevice"},
      {Reason::CudaIncompatible, "cuda_incompatible", "CudaIncompatible"},
      {Reason::CudaProbeFailed, "cuda_probe_failed", "CudaProbeFailed"},
      {Reason::Arm64SbsaUnsupported, "arm64_sbsa_unsupported", "Arm64SbsaUnsupported"},
  };
  for (const auto& [reason, word, name] : reasons) {
    EXPECT_EQ(fallback_reason_code_word(reason), word);
    EXPECT_EQ(fallback_reason_name(reason), name);
  }

  // Probe errors print in a struct-like form with inner quotes escaped, and each kind maps to
  // exactly one fallback reason.
  const std::vector<std::tuple<CudaProbeError, std::string, Reason>> errors = {
      {CudaProbeError::no_visible_device(), "NoVisibleDevice", Reason::NoVisibleCudaDevice},
      {CudaProbeError::incompatible("no kernel image"), R"(Incompatible { message: "no kernel image" })",
       Reason::CudaIncompatible},
      {CudaProbeError::probe_failed("say \"hi\""), R"(ProbeFailed { message: "say \"hi\"" })",
       Reason::CudaProbeFailed},
  };
  for (const auto& [error, written, reason] : errors) {
    EXPECT_EQ(error.to_string(), written);
    EXPECT_EQ(error.fallback_reason(), reason);
  }
}

// ---- resolution -----------------------------------------------------------------------

TEST(DevicePolicyResolve, CpuNeverTouchesTheDriver) {
  // The enumeration failure would change the outcome if the CPU path ever consulted this provider.
  ScriptedProvider broken;
  broken.devices = std::unexpected(CudaProbeError::probe_failed("driver is broken"));
  for (bool compiled : {true, false}) {
    SCOPED_TRACE(compiled);
    // The CPU policy yields no reason and an empty visible list, whether or not CUDA is compiled
    // in.
    const auto expected = cpu(DevicePolicy::cpu(), compiled, {}, std::nullopt);
    EXPECT_EQ(resolve_embed(DevicePolicy::cpu(), compiled, broken), Outcome(expected));
    EXPECT_EQ(resolve_reranker(DevicePolicy::cpu(), compiled, broken), Outcome(expected));
  }
  EXPECT_EQ(broken.enumerations, 0);
  EXPECT_TRUE(broken.probed.empty());
}

// Each case runs both policies over the same provider script; they differ under Auto only.
TEST(DevicePolicyResolve, EveryBranchForBothModels) {
  // d1_twin shares d1's ordinal but not its UUID, for the attestation and repeated-ordinal cases.
  const auto d0 = device(0, "GPU-00000000-0000-0000-0000-000000000000");
  const auto d1 = device(1, "GPU-11111111-1111-1111-1111-111111111111");
  const auto d1_twin = device(1, "GPU-1111aaaa-1111-1111-1111-111111111111");
  const auto automatic = DevicePolicy::automatic();

  struct Case {
    std::string name;
    DevicePolicy policy;
    bool compiled;
    // Held by value. The loop reuses one provider for both models and clears probed between them.
    ScriptedProvider provider;
    Outcome embed;
    std::vector<uint64_t> embed_probes;
    Outcome reranker;
    std::vector<uint64_t> reranker_probes;
  };
  std::vector<Case> cases;
  auto add = [&](std::string name, DevicePolicy policy, bool compiled, ScriptedProvider provider, Outcome embed,
                 std::vector<uint64_t> embed_probes, Outcome reranker, std::vector<uint64_t> reranker_probes) {
    cases.push_back({std::move(name), policy, compiled, std::move(provider), std::move(embed),
                     std::move(embed_probes), std::move(reranker), std::move(reranker_probes)});
  };
  // A provider whose enumeration itself fails with the given error.
  auto enumeration_fails = [](CudaProbeError error) {
    ScriptedProvider p;
    p.devices = std::unexpected(std::move(error));
    return p;
  };

  // Auto.
  {
    // Without CUDA compiled in, auto never enumerates, so the visible list stays empty even though
    // a device exists.
    auto o = cpu(automatic, false, {}, Reason::CudaNotCompiled);
    add("auto without CUDA support", automatic, false, ScriptedProvider::healthy({d0}), o, {}, o, {});
  }
  {
    // An enumeration error maps straight onto the fallback reason with an empty list. An empty
    // device list also reads as no visible device.
    auto o = cpu(automatic, true, {}, Reason::NoVisibleCudaDevice);
    add("auto, no driver", automatic, true, enumeration_fails(CudaProbeError::no_visible_device()), o, {}, o, {});
    add("auto, no device", automatic, true, ScriptedProvider::healthy({}), o, {}, o, {});
  }
  {
    auto o = cpu(automatic, true, {}, Reason::CudaIncompatible);
    add("auto, enumeration incompatible", automatic, true,
        enumeration_fails(CudaProbeError::incompatible("driver too old")), o, {}, o, {});
  }
  {
    auto o = cpu(automatic, true, {}, Reason::CudaProbeFailed);
    add("auto, enumeration failed", automatic, true, enumeration_fails(CudaProbeError::probe_failed("boom")), o,
        {}, o, {});
  }
  {
    // Both models probe ordinal 0 first even though enumeration listed device 1 first, and the
    // record keeps the list in enumeration order.
    auto o = on_cuda(automatic, info_of(d0), {d1, d0});
    add("auto takes the lowest ordinal, list kept in enumeration order", automatic, true,
        ScriptedProvider::healthy({d1, d0}), o, {0}, o, {0});
  }
  {
    auto p = ScriptedProvider::healthy({d0, d1});
    // Here the models part: the embedder stops at device 0's reason, while the cross-encoder goes
    // on to device 1.
    p.probes[0] = std::unexpected(CudaProbeError::incompatible("sm_35"));
    add("auto, device 0 incompatible", automatic, true, p, cpu(automatic, true, {d0, d1}, Reason::CudaIncompatible),
        {0}, on_cuda(automatic, info_of(d1), {d0, d1}), {0, 1});
  }
  {
    auto p = ScriptedProvider::healthy({d0, d1});
    // A vanished device 0 parts the models the same way.
    p.probes[0] = std::unexpected(CudaProbeError::no_visible_device());
    add("auto, device 0 vanished", automatic, true, p, cpu(automatic, true, {d0, d1}, Reason::NoVisibleCudaDevice),
        {0}, on_cuda(automatic, info_of(d1), {d0, d1}), {0, 1});
  }
  {
    auto p = ScriptedProvider::healthy({d0, d1});
    p.probes[0] = std::unexpected(CudaProbeError::incompatible("sm_35"));
    // Device 1's probe succeeds but reports the twin's UUID, so the cross-encoder rejects it as
    // ProbeFailed.
    auto wrong = info_of(d1);
    wrong.uuid = d1_twin.uuid;
    p.probes[1] = wrong;
    add("auto, device 0 incompatible and device 1 not attested", automatic, true, p,
        cpu(automatic, true, {d0, d1}, Reason::CudaIncompatible), {0},
        cpu(automatic, true, {d0, d1}, Reason::CudaProbeFailed), {0, 1});
  }
  {
    auto p = ScriptedProvider::healthy({d0, d1});
    // When every candidate fails, the cross-encoder reports the last one's reason, device 1's
    // Incompatible. The embedder reports device 0's ProbeFailed.
    p.probes[0] = std::unexpected(CudaProbeError::probe_failed("out of memory"));
    p.probes[1] = std::unexpected(CudaProbeError::incompatible("sm_35"));
    add("auto, every probe fails: the last device's reason", automatic, true, p,
        cpu(automatic, true, {d0, d1}, Reason::CudaProbeFailed), {0},
        cpu(automatic, true, {d0, d1}, Reason::CudaIncompatible), {0, 1});
  }
  {
    auto p = ScriptedProvider::healthy({d0});
    // UUIDs are compared exactly, so upper-case hex against the enumerated lower-case is not
    // attested.
    auto upper = info_of(d0);
    upper.uuid = "GPU-AAAAAAAA-0000-0000-0000-000000000000";
    auto d0a = device(0, "GPU-aaaaaaaa-0000-0000-0000-000000000000");
    p.devices = std::vector{d0a};
    p.probes[0] = upper;
    auto o = cpu(automatic, true, {d0a}, Reason::CudaProbeFailed);
    add("auto, UUID differs only by letter case", automatic, true, p, o, {0}, o, {0});
  }
  {
    auto p = ScriptedProvider::healthy({d0});
    // A probe that reports no UUID cannot attest the device.
    auto no_uuid = info_of(d0);
    no_uuid.uuid.reset();
    p.probes[0] = no_uuid;
    auto o = cpu(automatic, true, {d0}, Reason::CudaProbeFailed);
    add("auto, probe without UUID", automatic, true, p, o, {0}, o, {0});
  }
  {
    auto p = ScriptedProvider::healthy({d0});
    // The probe must report the ordinal it was asked for.
    auto other = info_of(d0);
    other.ordinal = 1;
    p.probes[0] = other;
    auto o = cpu(automatic, true, {d0}, Reason::CudaProbeFailed);
    add("auto, probe reports another ordinal", automatic, true, p, o, {0}, o, {0});
  }
  {
    // The effective device is the probe's own answer, not the enumerated record.
    auto p = ScriptedProvider::healthy({d0});
    // Name and compute capability may differ from enumeration; only ordinal and UUID have to
    // agree.
    auto probed = info_of(d0);
    probed.name = "Fake GPU 0 (probed)";
    probed.compute_capability = "9.0";
    p.probes[0] = probed;
    auto o = on_cuda(automatic, probed, {d0});
    add("auto reports the probe's answer", automatic, true, p, o, {0}, o, {0});
  }
  {
    // Two entries with ordinal 1: the embedder attests against the first only; the
    // cross-encoder tries both in enumeration order.
    auto p = ScriptedProvider::healthy({d1, d1_twin});
    // The probe of ordinal 1 answers with the twin's UUID. The embedder, attesting against d1,
    // fails, while the cross-encoder's second try, against d1_twin, matches.
    p.probes[1] = info_of(d1_twin);
    add("auto with a repeated ordinal", automatic, true, p,
        cpu(automatic, true, {d1, d1_twin}, Reason::CudaProbeFailed), {1},
        on_cuda(automatic, info_of(d1_twin), {d1, d1_twin}), {1, 1});
  }

  // cuda:N.
  {
    // Without CUDA compiled in, an explicit ordinal is an error, and neither model probes.
    auto e = std::unexpected(DevicePolicyErrorRecord::cuda_not_compiled(0));
    add("cuda:0 without CUDA support", DevicePolicy::cuda(0), false, ScriptedProvider::healthy({d0}), e, {}, e, {});
  }
  {
    // An ordinal absent from the enumerated list is refused without any probe.
    auto e = std::unexpected(DevicePolicyErrorRecord::cuda_unavailable(2, Reason::NoVisibleCudaDevice));
    add("cuda:2 with devices 0 and 1", DevicePolicy::cuda(2), true, ScriptedProvider::healthy({d0, d1}), e, {}, e,
        {});
    add("cuda:2 without a driver", DevicePolicy::cuda(2), true,
        enumeration_fails(CudaProbeError::no_visible_device()), e, {}, e, {});
  }
  {
    auto e = std::unexpected(DevicePolicyErrorRecord::cuda_unavailable(0, Reason::CudaIncompatible));
    add("cuda:0, enumeration incompatible", DevicePolicy::cuda(0), true,
        enumeration_fails(CudaProbeError::incompatible("driver too old")), e, {}, e, {});
  }
  {
    auto p = ScriptedProvider::healthy({d0, d1});
    // An explicit ordinal never falls back: a failed probe of device 1 is an error even though
    // device 0 is healthy.
    p.probes[1] = std::unexpected(CudaProbeError::probe_failed("context creation failed"));
    auto e = std::unexpected(DevicePolicyErrorRecord::cuda_unavailable(1, Reason::CudaProbeFailed));
    add("cuda:1 probe fails, no fallback to device 0", DevicePolicy::cuda(1), true, p, e, {1}, e, {1});
  }
  {
    auto p = ScriptedProvider::healthy({d0, d1});
    p.probes[1] = std::unexpected(CudaProbeError::incompatible("sm_35"));
    auto e = std::unexpected(DevicePolicyErrorRecord::cuda_unavailable(1, Reason::CudaIncompatible));
    add("cuda:1 incompatible", DevicePolicy::cuda(1), true, p, e, {1}, e, {1});
  }
  {
    auto p = ScriptedProvider::healthy({d0, d1});
    auto wrong = info_of(d1);
    wrong.uuid = d1_twin.uuid;
    p.probes[1] = wrong;
    auto e = std::unexpected(DevicePolicyErrorRecord::cuda_unavailable(1, Reason::CudaProbeFailed));
    add("cuda:1 not attested", DevicePolicy::cuda(1), true, p, e, {1}, e, {1});
  }
  {
    // A successful cuda:1 keeps the full visible list, not only device 1.
    auto o = on_cuda(DevicePolicy::cuda(1), info_of(d1), {d0, d1});
    add("cuda:1 attested", DevicePolicy::cuda(1), true, ScriptedProvider::healthy({d0, d1}), o, {1}, o, {1});
  }

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const auto& provider = c.provider;
      // probed is mutable, so it can be cleared through the const reference. Each model's run must
      // show its own probe sequence.
      provider.probed.clear();
      auto embed = resolve_embed(c.policy, c.compiled, provider);
      EXPECT_EQ(embed, c.embed) << "embed: " << describe(embed) << "\n  want: " << describe(c.embed);
      EXPECT_EQ(provider.probed, c.embed_probes);
    }
    {
      const auto& provider = c.provider;
      provider.probed.clear();
      auto reranker = resolve_reranker(c.policy, c.compiled, provider);
      EXPECT_EQ(reranker, c.reranker) << "reranker: " << describe(reranker) << "\n  want: " << describe(c.reranker);
      EXPECT_EQ(provider.probed, c.reranker_probes);
    }
  }
}

TEST(DevicePolicyResolve, SuccessfulResolutionsCarryTheProbedUuid) {
  const auto d0 = device(0, "GPU-0a0b0c0d-0000-0000-0000-000000000000");
  auto provider = ScriptedProvider::healthy({d0});
  auto embed = resolve_embed_device_policy(DevicePolicy::cuda(0), true, provider);
  ASSERT_TRUE(embed.has_value());
  EXPECT_EQ(embed->selected_cuda_uuid, d0.uuid);
  ASSERT_TRUE(embed->effective_device.has_value());
  // The scripted probe supplies no driver version, and the resolved record carries none.
  EXPECT_FALSE(embed->effective_device->driver_version.has_value());
  EXPECT_FALSE(embed->reason.has_value());
  EXPECT_TRUE(embed->cuda_compiled);
  EXPECT_EQ(embed->requested_policy, DevicePolicy::cuda(0));
}

// ---- environment ----------------------------------------------------------------------

// Sets or unsets one variable for the test's duration and restores it afterwards.
class EnvOverride {
 public:
  // Stores only the pointer, so name must outlive the override, as the variable-name constants do.
  EnvOverride(const char* name, const std::optional<std::string>& value) : name_(name) {
    // An unset variable leaves saved_ empty, so the destructor unsets it again rather than setting
    // it to an empty string.
    if (const char* old = std::getenv(name)) saved_ = old;
    apply(value);
  }
  ~EnvOverride() { apply(saved_); }
  // Copies are deleted because each copy would restore the same variable again.
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      // The final 1 lets setenv overwrite an existing value.
      setenv(name_, value->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(DevicePolicyEnv, ReadsEachModelsOwnVariable) {
  const auto d0 = device(0, "GPU-00000000-0000-0000-0000-000000000000");
  const auto provider = ScriptedProvider::healthy({d0});
  const auto automatic = DevicePolicy::automatic();

  struct Case {
    std::optional<std::string> value;  // nullopt: unset
    Outcome expected;
  };
  // Values that are not valid UTF-8 are read as if unset and give auto. Valid text that fails the
  // grammar, the empty string included, is an error.
  const std::vector<Case> cases = {
      {std::nullopt, on_cuda(automatic, info_of(d0), {d0})},
      {"auto", on_cuda(automatic, info_of(d0), {d0})},
      {"\xff\xfe", on_cuda(automatic, info_of(d0), {d0})},     // not UTF-8: auto
      {"cuda:\xc0\x80", on_cuda(automatic, info_of(d0), {d0})},  // overlong form: auto
      {"cpu", cpu(DevicePolicy::cpu(), true, {}, std::nullopt)},
      {"cuda:0", on_cuda(DevicePolicy::cuda(0), info_of(d0), {d0})},
      {"cuda:5", std::unexpected(DevicePolicyErrorRecord::cuda_unavailable(5, Reason::NoVisibleCudaDevice))},
      {"", std::unexpected(DevicePolicyErrorRecord::invalid_policy(""))},
      {" cpu", std::unexpected(DevicePolicyErrorRecord::invalid_policy(" cpu"))},
      {"gpu", std::unexpected(DevicePolicyErrorRecord::invalid_policy("gpu"))},
  };
  auto to_outcome = [](const auto& result) -> Outcome {
    if (!result) return std::unexpected(static_cast<DevicePolicyErrorRecord>(result.error()));
    return static_cast<DeviceResolutionRecord>(*result);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.value.value_or("<unset>")));
    {
      // The other model's variable holds an invalid value: it must not be read.
      EnvOverride embed_var(kEmbedDeviceVariable, c.value);
      // The other model's variable holds text its own parser rejects, so any cross-reading would
      // surface as an InvalidPolicy error.
      EnvOverride rerank_var(kRerankDeviceVariable, "bogus");
      // The environment is captured only after both overrides are in place.
      EXPECT_EQ(to_outcome(resolve_embed_device_policy_from_env(process::Environment::capture(), true, provider)), c.expected);
    }
    {
      EnvOverride embed_var(kEmbedDeviceVariable, "bogus");
      EnvOverride rerank_var(kRerankDeviceVariable, c.value);
      EXPECT_EQ(to_outcome(resolve_reranker_device_policy_from_env(process::Environment::capture(), true, provider)), c.expected);
    }
  }
}

TEST(DevicePolicyEnv, InvalidValueIsRefusedBeforeTheDriverIsAsked) {
  ScriptedProvider provider = ScriptedProvider::healthy({device(0, "GPU-00000000-0000-0000-0000-000000000000")});
  EnvOverride embed_var(kEmbedDeviceVariable, "cuda:-1");
  auto result = resolve_embed_device_policy_from_env(process::Environment::capture(), true, provider);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), R"(invalid KORVANE_EMBED_DEVICE="cuda:-1"; expected auto, cpu, or cuda:N)");
  // Parsing fails first, so the provider never enumerates.
  EXPECT_EQ(provider.enumerations, 0);
}

// The build carries no CUDA kernels: the default resolvers say so.
TEST(DevicePolicyDefaults, CpuOnlyBuild) {
  // The table below only holds for a build without CUDA support compiled in.
  ASSERT_FALSE(kCudaSupportCompiled);
  struct Case {
    std::optional<std::string> value;
    Outcome expected;
    std::string embed_message;  // of the error, when there is one
    std::string reranker_message;
  };
  // With CUDA not compiled in, unset and auto fall back with CudaNotCompiled, cpu has no reason,
  // and cuda:0 and empty text are errors.
  const std::vector<Case> cases = {
      {std::nullopt, cpu(DevicePolicy::automatic(), false, {}, Reason::CudaNotCompiled), "", ""},
      {"auto", cpu(DevicePolicy::automatic(), false, {}, Reason::CudaNotCompiled), "", ""},
      {"cpu", cpu(DevicePolicy::cpu(), false, {}, std::nullopt), "", ""},
      {"cuda:0", std::unexpected(DevicePolicyErrorRecord::cuda_not_compiled(0)),
       "cuda:0 requested but this artifact was built without CUDA",
       "cuda:0 requested for reranking but this artifact was built without CUDA"},
      {"", std::unexpected(DevicePolicyErrorRecord::invalid_policy("")),
       R"(invalid KORVANE_EMBED_DEVICE=""; expected auto, cpu, or cuda:N)",
       R"(invalid KORVANE_RERANK_DEVICE=""; expected auto, cpu, or cuda:N)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.value.value_or("<unset>")));
    // Both variables get the same value, so one expected outcome covers both default resolvers.
    EnvOverride embed_var(kEmbedDeviceVariable, c.value);
    EnvOverride rerank_var(kRerankDeviceVariable, c.value);
    auto embed = resolve_default_embedder_device_from_env(process::Environment::capture());
    auto reranker = resolve_default_reranker_device_from_env(process::Environment::capture());
    if (c.expected) {
      ASSERT_TRUE(embed.has_value());
      ASSERT_TRUE(reranker.has_value());
      EXPECT_EQ(static_cast<DeviceResolutionRecord>(*embed), *c.expected);
      EXPECT_EQ(static_cast<DeviceResolutionRecord>(*reranker), *c.expected);
    } else {
      ASSERT_FALSE(embed.has_value());
      ASSERT_FALSE(reranker.has_value());
      EXPECT_EQ(static_cast<DevicePolicyErrorRecord>(embed.error()), c.expected.error());
      EXPECT_EQ(embed.error().message(), c.embed_message);
      EXPECT_EQ(reranker.error().message(), c.reranker_message);
    }
  }
}

}  // namespace
}  // namespace korvane
