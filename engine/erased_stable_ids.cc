/*
 * Gives every row that a node query and then an edge query return a stable id text, and returns
 * those texts sorted by bytes without duplicates. The text is "l:" plus the row's logical id, or
 * "h:" plus a 64-digit lowercase hex SHA-256 of its body when the logical id is null or empty.
 * collect_erased_stable_ids calls collect_from once per query. collect_from binds the parameter to
 * ?1 and appends to one shared vector. Any SQL failure ends the collection and is returned as the
 * error.
 */
#include "engine/erased_stable_ids.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace korvane {

namespace {

// SHA-256 of `data` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view data) {
  static constexpr std::array<uint32_t, 64> k = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
      0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
      0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
      0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
      0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
      0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
      0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
  std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::string message(data);
  // Taken from the unpadded size: a 3-byte input gives 24. All later arithmetic is on uint32_t, so
  // sums wrap modulo 2^32 as the hash requires.
  const uint64_t bit_length = static_cast<uint64_t>(data.size()) * 8;
  // Padding is 0x80 and then zeros until the size is 56 modulo 64, which leaves room for the
  // 8-byte length. A 3-byte input becomes 64 bytes, one block. A 56-byte input grows to 120 and
  // then 128, two blocks.
  message.push_back(static_cast<char>(0x80));
  while (message.size() % 64 != 56) message.push_back('\0');
  // The bit length is appended most significant byte first.
  for (int shift = 56; shift >= 0; shift -= 8) message.push_back(static_cast<char>((bit_length >> shift) & 0xff));
  // Every call passes n between 2 and 25, so the left shift by 32 - n never reaches 32.
  auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (size_t block = 0; block < message.size(); block += 64) {
    std::array<uint32_t, 64> w{};
    for (int i = 0; i < 16; ++i) {
      for (int b = 0; b < 4; ++b) {
        // The bytes are packed into words big-endian. The cast to uint8_t keeps bytes of 0x80 and
        // above from sign-extending into the word.
        w[i] = (w[i] << 8) | static_cast<uint8_t>(message[block + static_cast<size_t>(i * 4 + b)]);
      }
    }
    // Each later schedule word is built only from earlier ones, so the loop runs in increasing
    // order.
    for (int i = 16; i < 64; ++i) {
      uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The working copy is mixed for 64 rounds. h changes only once the block is done.
    auto v = h;
    for (int i = 0; i < 64; ++i) {
      uint32_t s1 = rotr(v[4], 6) ^ rotr(v[4], 11) ^ rotr(v[4], 25);
      uint32_t ch = (v[4] & v[5]) ^ (~v[4] & v[6]);
      uint32_t t1 = v[7] + s1 + ch + k[i] + w[i];
      uint32_t s0 = rotr(v[0], 2) ^ rotr(v[0], 13) ^ rotr(v[0], 22);
      uint32_t maj = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
      uint32_t t2 = s0 + maj;
      // Every slot shifts down by one. Slot 0 takes t1 + t2 and slot 4 takes the old slot 3 plus
      // t1.
      v = {t1 + t2, v[0], v[1], v[2], v[3] + t1, v[4], v[5], v[6]};
    }
    // The block's result is added into the running state, which chains it to the next block.
    for (int i = 0; i < 8; ++i) h[i] += v[i];
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint32_t word : h) {
    // Each of the 8 words gives 8 hex digits, most significant nibble first, for 64 characters in
    // all.
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kHex[(word >> shift) & 0xf]);
  }
  return out;
}

// "l:" + the logical id when it is not empty, else "h:" + the body's SHA-256.
std::string stable_id_text(const std::optional<std::string>& logical_id, std::string_view body) {
  // A present but empty logical id falls through to the body hash, as a null one does.
  if (logical_id && !logical_id->empty()) return "l:" + *logical_id;
  return "h:" + sha256_hex(body);
}

sql::SqlResult<void> collect_from(sql::Connection& conn, std::string_view query, std::string_view param,
                                  std::vector<std::string>& out) {
  auto stmt = conn.prepare_cached(query);
  if (!stmt) return std::unexpected(stmt.error());
  // The failed bind result is returned as it is, since it already has the caller's type.
  if (auto ok = stmt->bind_text(1, param); !ok) return ok;
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    // A step that succeeds with no row marks the end of the results.
    if (!*row) return {};
    // Column 0 is the logical id and column 1 the body. A null body is hashed as an empty one.
    out.push_back(stable_id_text(stmt->column_optional_text(0), stmt->column_optional_text(1).value_or("")));
  }
}

}  // namespace

sql::SqlResult<std::vector<std::string>> collect_erased_stable_ids(sql::Connection& conn, std::string_view param,
                                                                   std::string_view node_query,
                                                                   std::string_view edge_query) {
  std::vector<std::string> ids;
  // When the node query fails, the edge query never runs and the partial ids are dropped.
  if (auto ok = collect_from(conn, node_query, param, ids); !ok) return std::unexpected(ok.error());
  if (auto ok = collect_from(conn, edge_query, param, ids); !ok) return std::unexpected(ok.error());
  // Sorting puts equal texts next to each other so unique can drop the repeats. Every "h:" id
  // sorts before every "l:" id.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace korvane
