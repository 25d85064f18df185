// The safetensors reader: header checks, float conversions, name lookup, and a few
// hundred corrupted files that must each give a clear error and never a crash.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/safetensors/dtype.h"
#include "platform/safetensors/safetensors_file.h"
#include "platform/safetensors/safetensors_writer.h"
#include "support/test_support.h"

namespace korvane::safetensors {
namespace {

using korvane::testing::TempDir;
using korvane::testing::write_file;

// Fixtures are read from the source tree through `KORVANE_SOURCE_DIR`, not the build directory.
const std::filesystem::path kFixtures = std::filesystem::path(KORVANE_SOURCE_DIR) / "tests/data/bert_tiny";

// Copies the eight bytes of `v` in host order. On a little-endian host this is the file's
// little-endian header-length prefix.
std::string le64(uint64_t v) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &v, 8);
  return out;
}

// A file with the given header text and `data_bytes` zero bytes of data.
std::string file_with_header(const std::string& header, size_t data_bytes = 0) {
  // For example, header `{}` with 4 data bytes gives an 8-byte length of 2, then `{}`, then four
  // zero bytes: 14 bytes in all.
  return le64(header.size()) + header + std::string(data_bytes, '\0');
}

// Every call rewrites the same `t.safetensors` in `dir`. Error messages are then expected to
// contain that name.
Result<SafetensorsFile> open_bytes(const TempDir& dir, const std::string& bytes) {
  const std::string path = dir.file("t.safetensors");
  write_file(path, bytes);
  return SafetensorsFile::open(path);
}

TEST(SafetensorsFile, ReadsTheFixtureWithMetadataShapesAndLookups) {
  auto file = SafetensorsFile::open(kFixtures / "embedder/model.safetensors");
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_EQ(file->metadata().at("format"), "pt");
  const TensorInfo* word = file->find("embeddings.word_embeddings.weight");
  ASSERT_NE(word, nullptr);
  EXPECT_EQ(word->dtype, Dtype::F32);
  EXPECT_EQ(word->shape, (std::vector<uint64_t>{64, 32}));
  // The "bert." prefix may be written or left out by the caller.
  EXPECT_EQ(file->lookup("bert.embeddings.word_embeddings.weight"), word);
  // `find` takes only the exact stored name. `lookup` also accepts the "bert." prefix and the
  // gamma spelling for a tensor stored as weight, and gives the same pointer.
  EXPECT_EQ(file->lookup("embeddings.LayerNorm.gamma"), file->find("embeddings.LayerNorm.weight"));
  EXPECT_EQ(file->lookup("nope"), nullptr);
  // `require` turns a failed lookup into a `MissingTensor` error whose message names the tensor.
  auto missing = file->require("encoder.layer.9.output.dense.weight");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, SafetensorsError::Kind::MissingTensor);
  EXPECT_NE(missing.error().message.find("encoder.layer.9.output.dense.weight"), std::string::npos);
  auto values = file->read_f32(*word);
  ASSERT_TRUE(values.has_value());
  // A 64 by 32 tensor reads as 2048 floats.
  EXPECT_EQ(values->size(), 64u * 32u);
}

// The F16 and BF16 files were written by numpy from the same weights: reading them
// gives exactly the rounded F32 values.
TEST(SafetensorsFile, HalfAndBfloatFilesReadAsTheRoundedFloats) {
  auto f32 = SafetensorsFile::open(kFixtures / "embedder/model.safetensors");
  ASSERT_TRUE(f32.has_value()) << f32.error().message;
  // Both narrow files must list the same tensors, with the same shapes, as the F32 file.
  for (auto [name, dtype] : {std::pair{"model_f16.safetensors", Dtype::F16}, {"model_bf16.safetensors", Dtype::BF16}}) {
    auto half = SafetensorsFile::open(kFixtures / "embedder" / name);
    ASSERT_TRUE(half.has_value()) << half.error().message;
    ASSERT_EQ(half->tensors().size(), f32->tensors().size());
    size_t checked = 0;
    for (const TensorInfo& t : f32->tensors()) {
      const TensorInfo* h = half->find(t.name);
      ASSERT_NE(h, nullptr) << t.name;
      EXPECT_EQ(h->dtype, dtype);
      EXPECT_EQ(h->shape, t.shape);
      auto exact = f32->read_f32(t);
      auto rounded = half->read_f32(*h);
      ASSERT_TRUE(exact && rounded);
      for (size_t i = 0; i < exact->size(); ++i) {
        float x = (*exact)[i];
        // The expected value is the F32 weight narrowed and widened back. Bit patterns are
        // compared, so +0.0 and -0.0 are told apart.
        float expected = dtype == Dtype::F16 ? f16_to_f32(f32_to_f16(x)) : bf16_to_f32(f32_to_bf16(x));
        ASSERT_EQ(std::bit_cast<uint32_t>((*rounded)[i]), std::bit_cast<uint32_t>(expected)) << t.name << " " << i;
        ++checked;
      }
    }
    // Guards against the loops passing only because no tensor was compared.
    EXPECT_GT(checked, 10000u);
  }
}

TEST(Dtype, HalfPrecisionConversionsAreExact) {
  struct Case {
    uint16_t bits;
    float value;
  };
  // The rows include signed zeros and ±2, the largest finite half (`0x7bff`, 65504), the smallest
  // subnormal (`0x0001`, 2^-24), the largest subnormal (`0x03ff`) and the smallest normal
  // (`0x0400`, 2^-14).
  const Case cases[] = {
      {0x0000, 0.0f},      {0x8000, -0.0f},          {0x3c00, 1.0f},
      {0xc000, -2.0f},     {0x7bff, 65504.0f},       {0x0001, 0x1p-24f},
      {0x03ff, 0x3ffp-24f}, {0x0400, 0x1p-14f},      {0x3555, 0x1.554p-2f},
      {0x7c00, std::numeric_limits<float>::infinity()}, {0xfc00, -std::numeric_limits<float>::infinity()},
  };
  for (const Case& c : cases) {
    // Compared as bits, so `0x8000` must decode to -0.0, not +0.0.
    EXPECT_EQ(std::bit_cast<uint32_t>(f16_to_f32(c.bits)), std::bit_cast<uint32_t>(c.value)) << std::hex << c.bits;
    EXPECT_EQ(f32_to_f16(c.value), c.bits) << c.value;
  }
  // Exponent bits all ones with a nonzero mantissa decode to NaN.
  EXPECT_TRUE(std::isnan(f16_to_f32(0x7e00)));
  EXPECT_TRUE(std::isnan(f16_to_f32(f32_to_f16(std::numeric_limits<float>::quiet_NaN()))));
  // Every half value survives a round trip through float.
  for (uint32_t bits = 0; bits <= 0xffff; ++bits) {
    // NaN patterns are skipped: only `isnan` is checked for them above. Every other pattern,
    // including subnormals and infinities, must narrow back to the same bits.
    float f = f16_to_f32(static_cast<uint16_t>(bits));
    if (!std::isnan(f)) {
      ASSERT_EQ(f32_to_f16(f), bits) << bits;
    }
  }
  // Rounding to nearest, ties to even, and overflow to infinity.
  EXPECT_EQ(f32_to_f16(1.0f + 0x1p-11f), 0x3c00);         // tie, stays even
  // Half spacing just above 1 is 2^-10. So 1 + 3·2^-11 lies halfway between `0x3c01` and `0x3c02`,
  // and the even `0x3c02` wins.
  EXPECT_EQ(f32_to_f16(1.0f + 0x3p-11f), 0x3c02);         // tie, rounds up to even
  // 1 + 1.125·2^-11 is just past the tie between `0x3c00` and `0x3c01`, so it rounds up.
  EXPECT_EQ(f32_to_f16(1.0f + 0x1.2p-11f), 0x3c01);       // above the tie
  // Spacing at the top is 32, so 65520 is halfway between 65504 (`0x7bff`, odd mantissa) and the
  // next step. The tie goes to even, which is infinity. 65519 falls below the tie.
  EXPECT_EQ(f32_to_f16(65520.0f), 0x7c00);
  EXPECT_EQ(f32_to_f16(65519.0f), 0x7bff);
  // 2^-25 is half the smallest subnormal, a tie between 0 and `0x0001`, and it goes to the even 0.
  // 1.5·2^-25 is above the tie.
  EXPECT_EQ(f32_to_f16(0x1p-25f), 0x0000);                // tie with zero goes to zero
  EXPECT_EQ(f32_to_f16(0x1.8p-25f), 0x0001);

  // bf16 keeps a float's top 16 bits, so `0x3f80` widens to `0x3f800000`, which is 1.0.
  EXPECT_EQ(bf16_to_f32(0x3f80), 1.0f);
  // bf16 spacing near 1 is 2^-7, so 1 + 2^-8 is a tie that stays on `0x3f80`. 1 + 3·2^-8 ties
  // between `0x3f81` and `0x3f82` and goes to the even `0x3f82`.
  EXPECT_EQ(f32_to_bf16(1.0f + 0x1p-8f), 0x3f80);          // tie, stays even
  EXPECT_EQ(f32_to_bf16(1.0f + 0x3p-8f), 0x3f82);
  EXPECT_TRUE(std::isnan(bf16_to_f32(f32_to_bf16(std::numeric_limits<float>::quiet_NaN()))));
}

TEST(SafetensorsWriter, RoundTripsTensorsMetadataAndSpellings) {
  TempDir dir;
  const std::vector<float> gamma{1, 2, 3}, beta{4, 5, 6}, scalar{7};
  // The shape `{}` holds one element and `{0, 4}` holds none. The values 4, 5, 6 and 7 are exact
  // in BF16 and F16, so each read must equal the input.
  const std::vector<TensorToWrite> tensors{
      {"bert.encoder.layer.0.output.LayerNorm.gamma", Dtype::F32, {3}, gamma},
      {"bert.encoder.layer.0.output.LayerNorm.beta", Dtype::BF16, {3}, beta},
      {"scalar", Dtype::F16, {}, scalar},
      {"empty", Dtype::F32, {0, 4}, {}},
  };
  const std::string path = dir.file("w.safetensors");
  ASSERT_TRUE(write_safetensors(path, tensors, {{"k", "v"}}).has_value());
  // After a successful write, no `.tmp` file may remain next to the output.
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  auto file = SafetensorsFile::open(path);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  EXPECT_EQ(file->metadata().at("k"), "v");
  // The tensors were written as "bert....gamma" and "....beta". `lookup` finds them by the
  // prefix-less weight and bias spellings.
  const TensorInfo* g = file->lookup("encoder.layer.0.output.LayerNorm.weight");
  const TensorInfo* b = file->lookup("encoder.layer.0.output.LayerNorm.bias");
  ASSERT_TRUE(g && b);
  EXPECT_EQ(*file->read_f32(*g), gamma);
  EXPECT_EQ(*file->read_f32(*b), beta);
  EXPECT_EQ(*file->read_f32(*file->find("scalar")), scalar);
  EXPECT_TRUE(file->read_f32(*file->find("empty"))->empty());

  std::vector<float> wrong_size(2);
  // The destination holds 2 floats for a 3-element tensor, so `read_f32_into` reports
  // `ShapeMismatch`.
  auto mismatch = file->read_f32_into(*g, wrong_size);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind, SafetensorsError::Kind::ShapeMismatch);

  // The writer refuses what the reader would refuse.
  const std::vector<TensorToWrite> bad_count{{"x", Dtype::F32, {2, 2}, gamma}};
  // Shape 2×2 needs 4 values, but `gamma` has 3.
  EXPECT_FALSE(serialize_safetensors(bad_count).has_value());
  const std::vector<TensorToWrite> repeated{{"x", Dtype::F32, {3}, gamma}, {"x", Dtype::F32, {3}, beta}};
  EXPECT_FALSE(serialize_safetensors(repeated).has_value());
  const std::vector<TensorToWrite> integer{{"x", Dtype::I32, {3}, gamma}};
  // An I32 tensor given float values is refused.
  EXPECT_FALSE(serialize_safetensors(integer).has_value());
}

TEST(SafetensorsFile, NonFloatTensorsAreListedButNotReadAsFloats) {
  TempDir dir;
  // Two I64 elements take 16 bytes. The file opens and lists the tensor, but `read_f32` fails with
  // `UnsupportedDtype` and names I64.
  auto file = open_bytes(dir, file_with_header(R"({"ids":{"dtype":"I64","shape":[2],"data_offsets":[0,16]}})", 16));
  ASSERT_TRUE(file.has_value()) << file.error().message;
  auto read = file->read_f32(*file->find("ids"));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, SafetensorsError::Kind::UnsupportedDtype);
  EXPECT_NE(read.error().message.find("I64"), std::string::npos);
}

// An empty `message_part` matches any message, so those cases check only the error kind and the
// file name.
struct BadHeader {
  const char* what;
  std::string header;
  size_t data_bytes;
  const char* message_part;
};

TEST(SafetensorsFile, RefusesMalformedHeadersWithClearMessages) {
  // Nests 100000 levels deep as a value inside the header object.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Worked sizes: 2^32·2^32·2 elements overflow 64 bits; 2^62 F64 elements need 2^65 bytes
  // although the count fits; shape [2] of F32 needs 8 bytes but the offsets span 4; 1e400 is
  // beyond the range of a double.
  const std::vector<BadHeader> cases{
      {"unknown dtype", R"({"a":{"dtype":"F33","shape":[1],"data_offsets":[0,4]}})", 4, "unknown dtype"},
      {"dtype not text", R"({"a":{"dtype":4,"shape":[1],"data_offsets":[0,4]}})", 4, "dtype"},
      {"negative dim", R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", 4, "non-negative"},
      {"fractional dim", R"({"a":{"dtype":"F32","shape":[1.5],"data_offsets":[0,4]}})", 4, "non-negative"},
      {"dim as text", R"({"a":{"dtype":"F32","shape":["1"],"data_offsets":[0,4]}})", 4, "non-negative"},
      {"huge dim", R"({"a":{"dtype":"F32","shape":[1e400],"data_offsets":[0,4]}})", 4, ""},
      {"count overflow", R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,2],"data_offsets":[0,4]}})", 4,
       "overflows"},
      {"bytes overflow", R"({"a":{"dtype":"F64","shape":[4611686018427387904],"data_offsets":[0,8]}})", 8, "needs"},
      {"shape missing", R"({"a":{"dtype":"F32","data_offsets":[0,4]}})", 4, "shape"},
      {"offsets missing", R"({"a":{"dtype":"F32","shape":[1]}})", 4, "data_offsets"},
      {"three offsets", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4,8]}})", 8, "data_offsets"},
      {"negative offset", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[-4,0]}})", 4, "data_offsets"},
      {"reversed offsets", R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[4,0]}})", 4, "backwards"},
      {"past the end", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 4, "past the data section"},
      {"far past the end", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[18446744073709551612,18446744073709551615]}})",
       4, ""},
      {"size disagrees", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", 8, "needs 2 x 4"},
      {"entry not object", R"({"a":[1,2]})", 0, "not an object"},
      {"top level array", R"([1,2])", 0, "not a JSON object"},
      {"metadata not object", R"({"__metadata__":[1]})", 0, "__metadata__"},
      {"metadata not text", R"({"__metadata__":{"k":1}})", 0, "not text"},
      {"invalid JSON", R"({"a":{"dtype":"F32",)", 0, "not valid JSON"},
      {"trailing garbage", R"({} xx)", 0, "not valid JSON"},
      {"deeply nested", "{\"a\":" + deep + "}", 0, ""},
      {"empty header", "", 0, "not a JSON object"},
  };
  TempDir dir;
  for (const BadHeader& c : cases) {
    auto file = open_bytes(dir, file_with_header(c.header, c.data_bytes));
    ASSERT_FALSE(file.has_value()) << c.what;
    EXPECT_EQ(file.error().kind, SafetensorsError::Kind::InvalidHeader) << c.what;
    // Every header error must name the file it came from.
    EXPECT_NE(file.error().message.find("t.safetensors"), std::string::npos) << c.what;
    EXPECT_NE(file.error().message.find(c.message_part), std::string::npos) << c.what << ": " << file.error().message;
  }
  // An empty header object is a valid file without tensors.
  auto empty = open_bytes(dir, file_with_header("{}      "));
  // Trailing spaces after the header object are accepted, unlike the "xx" in the trailing-garbage
  // case.
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->tensors().empty());
}

TEST(SafetensorsFile, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  auto missing = SafetensorsFile::open(dir.file("absent.safetensors"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, SafetensorsError::Kind::Io);
  auto directory = SafetensorsFile::open(dir.path());
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().kind, SafetensorsError::Kind::Io);
  EXPECT_NE(directory.error().message.find("not a regular file"), std::string::npos);
  // A zero-byte file cannot even hold the 8-byte length prefix.
  auto empty = open_bytes(dir, "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().message.find("too short"), std::string::npos);
}

// Opens a damaged file; when it still opens, every tensor must read within bounds.
void expect_error_or_readable(const TempDir& dir, const std::string& bytes, const std::string& what) {
  // A damaged file may still open. If it does, every float tensor must read without error.
  // Non-float dtypes are skipped because `read_f32` refuses them regardless.
  auto file = open_bytes(dir, bytes);
  if (!file) {
    EXPECT_FALSE(file.error().message.empty()) << what;
    return;
  }
  for (const TensorInfo& t : file->tensors()) {
    if (is_float_convertible(t.dtype)) {
      auto values = file->read_f32(t);
      EXPECT_TRUE(values.has_value()) << what;
    }
  }
}

TEST(SafetensorsFile, CorruptedCopiesOfARealFileNeverCrash) {
  const std::string original = korvane::testing::read_file((kFixtures / "cross_encoder/model.safetensors").string());
  ASSERT_GT(original.size(), 1000u);
  // The prefix is read in host order, the same way `le64` writes it.
  uint64_t header_length = 0;
  std::memcpy(&header_length, original.data(), 8);
  const size_t data_start = 8 + header_length;
  TempDir dir;
  size_t variants = 0;

  // Truncated: every length through the header, then every 211th byte of the data.
  for (size_t len = 0; len < original.size(); len += len < data_start + 16 ? 1 : 211) {
    // Cuts go one byte at a time through the header plus 16 data bytes, then every 211 bytes. Each
    // cut drops at least the final byte, and each one must be refused with a message.
    auto file = open_bytes(dir, original.substr(0, len));
    ASSERT_FALSE(file.has_value()) << "truncated to " << len;
    EXPECT_FALSE(file.error().message.empty());
    ++variants;
  }

  // A header length that lies.
  for (uint64_t length : {uint64_t{0}, uint64_t{1}, header_length - 1, header_length + 1,
                          uint64_t{original.size() - 8}, uint64_t{original.size() - 7}, uint64_t{original.size()},
                          kMaxHeaderLength + 1, uint64_t{1} << 63, std::numeric_limits<uint64_t>::max()}) {
    // Each length is written over the prefix of an intact copy. The values cover zero, one, off by
    // one either way, sizes reaching or passing the file end, just past `kMaxHeaderLength`, and
    // 2^63 and the maximum, so `8 + length` would overflow.
    std::string bytes = original;
    std::memcpy(bytes.data(), &length, 8);
    expect_error_or_readable(dir, bytes, "header length " + std::to_string(length));
    ++variants;
  }

  // Single characters of the header replaced: dtypes, shapes, offsets and structure.
  std::mt19937 rng(1234);
  // The replacements target JSON structure, digits of shapes and offsets, sign, decimal point, NUL
  // and whitespace.
  const char replacements[] = {'}', '{', '"', ',', ':', '[', ']', '0', '9', '-', 'x', '\0', ' ', '.'};
  for (int i = 0; i < 300; ++i) {
    std::string bytes = original;
    // The position falls only within the header, from byte 8 through byte `8 + header_length - 1`.
    size_t pos = 8 + rng() % header_length;
    // `sizeof` counts the entries here because each element is one byte.
    bytes[pos] = replacements[rng() % sizeof(replacements)];
    expect_error_or_readable(dir, bytes, "byte " + std::to_string(pos));
    ++variants;
  }
  // The 300 single-byte replacements, plus the truncations and the header lengths, must exceed 300
  // cases.
  EXPECT_GT(variants, 300u);
}

}  // namespace
}  // namespace korvane::safetensors
