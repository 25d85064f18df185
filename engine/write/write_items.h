// The items of a write batch, their classification after validation, and the receipt
// of a committed batch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/lifecycle_state.h"

namespace korvane {

// The state a node may be created in.
enum class InitialState : uint8_t { Pending = 0, Active = 1 };

// Exactly "pending" or "active".
std::optional<InitialState> initial_state_from_create_str(std::string_view text);
std::string_view initial_state_word(InitialState state);

struct NodeWrite {
  std::string kind;
  std::string body;
  std::string source_id;
  std::optional<std::string> logical_id;
  std::optional<std::string> reason;
  InitialState state = InitialState::Active;
  std::optional<int64_t> valid_from;
  std::optional<int64_t> valid_until;
};

struct EdgeWrite {
  std::optional<int64_t> t_valid;
  std::optional<int64_t> t_invalid;
  std::optional<double> confidence;
  std::string kind;
  std::string from;
  std::string to;
  std::string source_id;
  std::optional<std::string> logical_id;
  std::optional<std::string> body;
  std::optional<std::string> extractor_model_id;
  std::optional<bool> temporal_fallback;
};

struct OpStoreWrite {
  std::string collection;
  std::string record_key;
  std::string payload;
  std::optional<std::string> schema_id;
};

struct AdminSchemaWrite {
  std::string name;
  std::string kind;
  std::string schema_json;
  std::string retention_json;
};

using PreparedWrite = std::variant<NodeWrite, EdgeWrite, OpStoreWrite, AdminSchemaWrite>;

enum class WriteItemClass : uint8_t { Node = 0, Edge = 1, AppendOnlyLog = 2, LatestState = 3, AdminSchema = 4 };

struct WriteReceipt {
  uint64_t cursor = 0;
  std::vector<uint64_t> row_cursors;
  uint64_t dangling_edge_endpoints = 0;
  friend bool operator==(const WriteReceipt&, const WriteReceipt&) = default;
};

// "l:", "h:" or "p:" followed by the value (which may be empty); nothing otherwise.
std::optional<std::pair<IdSpace, std::string>> parse_id_space(std::string_view text);

}  // namespace korvane
