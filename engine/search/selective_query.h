// The match expression a search ranks with. A query of many distinct words would make
// every full-text statement of the search score each matching row against each of its
// phrases; past kMaxRankedPhrases phrases the search keeps only the most selective ones
// (those that match the fewest indexed rows, among its first kMaxWeighedPhrases), so that
// a query of any length the size limit admits costs about what one of kMaxWeighedPhrases
// words costs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sqlite/connection.h"

namespace korvane {

inline constexpr size_t kMaxRankedPhrases = 64;
// Only the first this many phrases are weighed, so that the counts cost a bounded amount
// whatever the length of the query.
inline constexpr size_t kMaxWeighedPhrases = 1024;
// A phrase's rows are counted up to this many in each table: beyond it a phrase counts as
// common, and common phrases rank among themselves in query order.
inline constexpr int64_t kPhraseCountCap = 4096;

// The quoted phrases joined by " OR " when there are at most kMaxRankedPhrases of them;
// otherwise the kMaxRankedPhrases phrases among the first kMaxWeighedPhrases that match
// the fewest rows of the FTS5 `tables`
// (a phrase that matches no row counts as the least selective: it adds nothing to a
// ranking), ties and the kept phrases in query order. A table whose counts cannot be read
// is left out of the counts; with none readable the first phrases are kept. Reads only.
std::string selective_match_expression(sql::Connection& connection, std::span<const std::string> phrases,
                                       std::span<const std::string_view> tables);

// The phrases that expression joins, in its order.
std::vector<std::string> selective_phrases(sql::Connection& connection, std::span<const std::string> phrases,
                                           std::span<const std::string_view> tables);

}  // namespace korvane
