/*
 * For each of four FTS5 indexes, reads the structure record (id 10 of the table's "_data" table)
 * and walks the data table's ids to find which segments own pages, then compares the two with
 * structure_record_fault. The parser requires the record to be read exactly to its end, its counts
 * to agree, no segment to appear twice, and the listed set to equal the set of segments that own
 * pages. The first index with a fault refuses the file with that index's rebuild command. An index
 * whose "_data" table is absent is skipped.
 */
#include "engine/store/fulltext_structure_check.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <vector>

#include "embedder-api/embedder_error.h"
#include "engine/store/damaged_content.h"
#include "engine/store/open_probes.h"
#include "platform/sqlite/varint.h"

namespace korvane {

namespace {

// A page of segment s has the id s << 37 plus its height and page number; ids below
// 1 << 37 are the table's own records (1: its totals, 10: the structure), and segment
// ids run from 1 to 65535.
constexpr int kSegmentShift = 37;
// 65535 << 37 is about 2^53, so every id bound in segments_with_pages stays positive after the
// cast to int64_t.
constexpr uint64_t kLastSegment = 65535;

struct FulltextIndex {
  std::string_view table;
  std::string_view structure;     // the record
  std::string_view next_segment;  // the first page at or after the id ?1
  std::string_view rebuild;       // what makes the index again from the rows the table keeps
};

constexpr std::array<FulltextIndex, 4> kIndexes = {{
    {"search_index", "SELECT block FROM search_index_data WHERE id = 10",
     "SELECT id FROM search_index_data WHERE id >= ?1 ORDER BY id LIMIT 1",
     "INSERT INTO search_index(search_index) VALUES('rebuild')"},
    {"search_index_v2", "SELECT block FROM search_index_v2_data WHERE id = 10",
     "SELECT id FROM search_index_v2_data WHERE id >= ?1 ORDER BY id LIMIT 1",
     "INSERT INTO search_index_v2(search_index_v2) VALUES('rebuild')"},
    {"search_index_edges", "SELECT block FROM search_index_edges_data WHERE id = 10",
     "SELECT id FROM search_index_edges_data WHERE id >= ?1 ORDER BY id LIMIT 1",
     "INSERT INTO search_index_edges(search_index_edges) VALUES('rebuild')"},
    {"property_search_index", "SELECT block FROM property_search_index_data WHERE id = 10",
     "SELECT id FROM property_search_index_data WHERE id >= ?1 ORDER BY id LIMIT 1",
     "INSERT INTO property_search_index(property_search_index) VALUES('rebuild')"},
}};

// Reads the record's numbers in order; a number the record ends before marks it cut short.
class RecordReader {
 public:
  explicit RecordReader(std::span<const uint8_t> record) : record_(record) {}
  // Clamped to the record's end, so at_end and position stay valid after a skip past a short
  // record.
  void skip(size_t bytes) { at_ = std::min(record_.size(), at_ + bytes); }
  std::optional<uint64_t> next() {
    if (at_ >= record_.size()) return std::nullopt;
    return sql::read_varint(record_, at_);
  }
  bool at_end() const { return at_ == record_.size(); }
  size_t position() const { return at_; }

 private:
  std::span<const uint8_t> record_;
  size_t at_ = 0;
};

std::string segment_list(const std::vector<uint64_t>& segments) {
  std::string text;
  // Shows at most 8 ids: 10 ids give the first 8, then " and 2 more".
  for (size_t i = 0; i < segments.size() && i < 8; ++i) text += (i == 0 ? "" : ", ") + std::to_string(segments[i]);
  if (segments.size() > 8) text += " and " + std::to_string(segments.size() - 8) + " more";
  return text;
}

// The segments of the index's pages, by skipping from each segment's first page to the
// next segment's.
sql::SqlResult<std::vector<uint64_t>> segments_with_pages(sql::Connection& conn, const FulltextIndex& index) {
  std::vector<uint64_t> segments;
  auto stmt = conn.prepare(index.next_segment);
  if (!stmt) return std::unexpected(stmt.error());
  // Each pass binds segment << 37, the smallest id that segment's pages can have, and takes the
  // first id at or above it. Shifting that id right by 37 gives the segment that owns it, and the
  // next pass starts one past that segment. With pages in segments 3 and 9: binding 1<<37 finds a
  // page of 3, binding 4<<37 finds 9, and binding 10<<37 finds no row, so the loop ends. The cost
  // is one lookup per segment, not per page.
  for (uint64_t segment = 1; segment <= kLastSegment;) {
    if (auto bound = stmt->bind_int64(1, static_cast<int64_t>(segment << kSegmentShift)); !bound) {
      return std::unexpected(bound.error());
    }
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const uint64_t found = static_cast<uint64_t>(stmt->column_int64(0)) >> kSegmentShift;
    (void)stmt->reset();
    // An id whose top bits are past 65535 cannot belong to a segment page, so the walk stops.
    if (found > kLastSegment) break;
    segments.push_back(found);
    segment = found + 1;
  }
  return segments;
}

// What is wrong with one index's structure record, or none.
sql::SqlResult<std::optional<std::string>> structure_fault(sql::Connection& conn, const FulltextIndex& index) {
  auto stmt = conn.prepare(index.structure);
  if (!stmt) return std::unexpected(stmt.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  // A missing record is a fault phrase, not an error, so the caller refuses the file.
  if (!*row) return std::optional<std::string>("is missing");
  auto segments = segments_with_pages(conn, index);
  if (!segments) return std::unexpected(segments.error());
  // The walk yields segments in ascending order, which the set_difference calls in
  // structure_record_fault need.
  return structure_record_fault(stmt->column_blob(0), *segments);
}

}  // namespace

std::optional<std::string> structure_record_fault(std::span<const uint8_t> record,
                                                  std::span<const uint64_t> segments_with_pages) {
  constexpr std::array<uint8_t, 4> kSecondFormat = {0xFF, 0x00, 0x00, 0x01};
  if (record.size() < 4) return "is " + std::to_string(record.size()) + " bytes long, shorter than its first field";
  RecordReader reader(record);
  reader.skip(4);
  // The second format is marked by the bytes FF 00 00 01 right after the 4-byte cookie; a record
  // shorter than 8 bytes is read as the first format.
  const bool second = record.size() >= 8 && std::equal(kSecondFormat.begin(), kSecondFormat.end(), record.begin() + 4);
  if (second) reader.skip(4);
  const std::string cut = "ends before its last field";
  auto levels = reader.next();
  auto segment_count = reader.next();
  // The third number is the write counter, which is only required to be present.
  if (!levels || !segment_count || !reader.next()) return cut;
  std::vector<uint64_t> listed;
  for (uint64_t level = 0; level < *levels; ++level) {
    auto merging = reader.next();
    auto held = reader.next();
    if (!merging || !held) return cut;
    if (*held < *merging) return "says level " + std::to_string(level) + " merges more segments than it holds";
    // Checking each level's held count against the total before reading segments keeps a large
    // held value from driving the loop past what the record claims.
    if (*held > segment_count.value_or(0)) return "lists more segments than it counts";
    for (uint64_t i = 0; i < *held; ++i) {
      auto id = reader.next();
      auto first = reader.next();
      auto last = reader.next();
      if (!id || !first || !last) return cut;
      // The second format stores five more numbers for each segment; they are read only to step
      // past them.
      for (int extra = 0; second && extra < 5; ++extra) {
        if (!reader.next()) return cut;
      }
      if (*last < *first) return "gives segment " + std::to_string(*id) + " a last page before its first";
      listed.push_back(*id);
    }
    if (listed.size() > *segment_count) return "lists more segments than it counts";
  }
  // E.g. a record that counts 3 segments and lists 2 gives "counts 3 segments and lists 2".
  if (listed.size() != *segment_count) {
    return "counts " + std::to_string(*segment_count) + " segments and lists " + std::to_string(listed.size());
  }
  if (!reader.at_end()) {
    return "holds " + std::to_string(record.size() - reader.position()) + " bytes past its last field";
  }
  // Sorting puts duplicates next to each other for adjacent_find, and set_difference needs both
  // ranges sorted.
  std::sort(listed.begin(), listed.end());
  if (std::adjacent_find(listed.begin(), listed.end()) != listed.end()) return "lists a segment twice";
  std::vector<uint64_t> unlisted, pageless;
  // With pages in {1, 2, 5} and {1, 2, 3} listed, unlisted is {5} and pageless is {3}. Unlisted
  // segments are reported first.
  std::set_difference(segments_with_pages.begin(), segments_with_pages.end(), listed.begin(), listed.end(),
                      std::back_inserter(unlisted));
  std::set_difference(listed.begin(), listed.end(), segments_with_pages.begin(), segments_with_pages.end(),
                      std::back_inserter(pageless));
  if (!unlisted.empty()) {
    return "leaves out the segment" + std::string(unlisted.size() > 1 ? "s " : " ") + segment_list(unlisted) +
           " of the index's pages";
  }
  if (!pageless.empty()) {
    return "lists the segment" + std::string(pageless.size() > 1 ? "s " : " ") + segment_list(pageless) +
           ", which " + (pageless.size() > 1 ? "have" : "has") + " no pages";
  }
  return std::nullopt;
}

OpenResult<void> refuse_damaged_fulltext_structure(sql::Connection& conn, const std::string& path) {
  for (const FulltextIndex& index : kIndexes) {
    if (!table_exists(conn, std::string(index.table) + "_data")) continue;
    auto fault = structure_fault(conn, index);
    if (!fault) {
      // When check_unreadable gives an error, the open stops with it; otherwise only this index is
      // skipped.
      if (auto failed = check_unreadable(fault.error()); !failed) return failed;
      continue;  // pages SQLite cannot read: it says so where they are read
    }
    if (!*fault) continue;
    return std::unexpected(damaged_content(
        path, "holds a damaged full-text index in " + std::string(index.table) +
                  ": the record that lists its segments (id 10 of " + std::string(index.table) + "_data) " + **fault +
                  ", so searches would miss rows and writes fail. The rows it indexes are intact in " +
                  std::string(index.table) + "_content: rebuild the index from them (sqlite3 " +
                  quote_escaped(path) + " \"" + std::string(index.rebuild) + "\") and open the file again"));
  }
  return {};
}

}  // namespace korvane
