// What the build before the decoded JSON text leaves of a file this build wrote, for the
// tests and benchmarks of its upgrade.
#pragma once

namespace korvane::testing {

// The full-text tables of a file that no erasure touched, as the builds before schema step
// 31 made them: not in secure-delete mode. Run before anything reads the tables.
inline constexpr const char* kFulltextModeAsTheBuildsBeforeMadeIt = R"sql(
  DELETE FROM search_index_config WHERE k = 'secure-delete';
  DELETE FROM search_index_v2_config WHERE k = 'secure-delete';
  DELETE FROM search_index_edges_config WHERE k = 'secure-delete';
  DELETE FROM property_search_index_config WHERE k = 'secure-delete';
  DELETE FROM _korvane_open_state WHERE key = 'fulltext_segment_keys_sound';
)sql";

// Run on a closed file: both node full-text tables and the edge one hold each body as
// that build wrote it, escapes and all ("alpha\nbravo" indexes "nbravo"), indexed again
// from their stored rows as its erasure's rebuild leaves them (a table an erasure switched
// to secure-delete mode stays in it), and the file is at schema version 28.
inline constexpr const char* kJsonTextAsTheBuildBeforeLeftIt = R"sql(
  UPDATE search_index_content SET c0 = (SELECT body FROM canonical_nodes n WHERE n.write_cursor = c2);
  UPDATE search_index_v2_content SET c1 = (SELECT body FROM canonical_nodes n WHERE n.write_cursor = c3);
  UPDATE search_index_edges_content SET c0 = (SELECT body FROM canonical_edges e WHERE e.write_cursor = c2);
  INSERT INTO search_index(search_index) VALUES('rebuild');
  INSERT INTO search_index_v2(search_index_v2) VALUES('rebuild');
  INSERT INTO search_index_edges(search_index_edges) VALUES('rebuild');
  PRAGMA user_version = 28;
)sql";

}  // namespace korvane::testing
