// The record of a GPU allocation witness: proof that the default embedder's weights were
// placed in the memory of the chosen CUDA device.
#pragma once

#include <cstdint>
#include <string>

namespace korvane {

struct GpuAllocationWitness {
  uint64_t device_ordinal_requested = 0;
  uint64_t device_ordinal_actual = 0;
  std::string device_uuid;
  std::string device_name;
  std::string compute_capability;
  uint64_t free_before_bytes = 0;
  uint64_t free_after_bytes = 0;
  uint64_t total_bytes = 0;
  __int128 delta_bytes = 0;
  uint64_t delta_floor_bytes = 0;
  uint64_t control_allocation_request_bytes = 0;
  uint64_t control_block_count = 0;
  uint64_t control_free_before_bytes = 0;
  uint64_t control_free_after_bytes = 0;
  __int128 control_delta_bytes = 0;
  uint64_t embedded_vector_dim = 0;
};

}  // namespace korvane
