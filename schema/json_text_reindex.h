// The work of the schema step from which the full-text tables and the embedder read a
// JSON body's text with its string escapes decoded (text::json_unescaped), where builds
// before it read the body as written ("M\u00fcller", "line\nbreak"). Inside the step's
// transaction, one bounded chunk of rows at a time:
//  - every row of search_index, search_index_v2 and search_index_edges whose text decodes
//    differently is indexed again with the decoded text (the other columns stay): row by
//    row, or, in a table an erasure left in secure-delete mode, by the cheaper of that and
//    a rebuild of the index, as an erasure does (schema/fulltext_tables.h), so that the
//    step costs about what writing those rows costs whatever the table's mode;
//  - every node and edge whose vector was embedded from such a body is queued again: its
//    terminal row goes and the projection cursor is held below the first of them, so the
//    projection runtime embeds the decoded text and replaces the vector (which serves
//    searches until then). An edge is queued only while the runtime would take it
//    (current and valid now); an expired one keeps its vector.
#pragma once

#include "platform/sqlite/connection.h"

namespace korvane::schema {

sql::SqlResult<void> reindex_json_text(sql::Connection& conn);

}  // namespace korvane::schema
