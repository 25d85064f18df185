// Projected-text search: BM25 over the full-text index of one declared searchable
// projection (property_search_index) instead of the node bodies, with the metadata
// filter. No vector arm, fusion, rerank or explanation.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/store/read_view.h"
#include "engine/read/reader_pool.h"
#include "engine/search/search_filter.h"
#include "engine/search/search_reply.h"

namespace korvane {

SearchReaderResult<SearchResult> read_projected_text_search(ReaderContext& ctx, std::string_view query,
                                                            std::string_view name, const SearchFilter* filter,
                                                            const ReadView& view, uint64_t limit);

}  // namespace korvane
