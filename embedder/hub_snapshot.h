// Reuse of the model hub's own snapshot cache (read, never written):
// <hub home>/hub/models--<id with "/" as "--">/snapshots/<revision>/<file>. A valid copy is
// hard-linked (or copied when no link can be made) to a fresh temporary name beside the
// destination, verified, renamed over it and the directory synced.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "embedder/embedder_load_error.h"
#include "platform/process/environment.h"

namespace korvane::loader {

// The hub home: `configured`, else HF_HOME of `environment` (verbatim, also empty), else
// <home>/.cache/huggingface; none without a home directory.
std::optional<std::filesystem::path> hub_home(const std::optional<std::filesystem::path>& configured,
                                              const process::Environment& environment);

std::filesystem::path hub_snapshot_path(const std::filesystem::path& hub_home, std::string_view model_id,
                                        std::string_view revision, std::string_view file);

// ".{name}.hub-{pid}-{seq}-{nanos}.tmp" beside `destination`, taking the next value of the
// process-wide counter.
std::filesystem::path next_hub_temp_path(const std::filesystem::path& destination);

// What the snapshot cache gave for one file.
struct HubSnapshotOutcome {
  // The file was placed from the snapshot.
  bool placed = false;
  // The snapshot holds a regular file whose digest is not the pinned one (another model's
  // file, an incomplete copy): this digest. It was not used.
  std::optional<std::string> mismatched_digest;
};

// Places the file from the snapshot when that holds a valid copy.
std::expected<HubSnapshotOutcome, EmbedderLoadError> place_from_hub_snapshot(const std::filesystem::path& snapshot,
                                                                             std::string_view digest,
                                                                             const std::filesystem::path& destination);

}  // namespace korvane::loader
