// The help texts of the Engine class and its methods. Each method's text begins with its
// signature in the interpreter's form (the signature, a line "--" and an empty line), so
// help() and inspect.signature show the parameters.
#pragma once

namespace korvane::py::docs {

// Adjacent string literals join at compile time into one help text. Unlike the method texts below,
// it opens with prose and no "name(...)\n--\n\n" signature, so the interpreter takes none from it.
// Its example code is indented four spaces so help() shows it as a block. The escaped quotes
// become plain double quotes in Python.
inline constexpr const char* kEngine =
    "An open korvane database: one SQLite file of nodes, edges and operational\n"
    "collections, with the full-text, attribute and vector indexes derived from it.\n"
    "\n"
    "Made only by Engine.open(path). Use it in a with block, which closes it on the\n"
    "way out, or call close(). Write with write(), search with search(), and read\n"
    "with the module functions (read_get, read_list, ...), which take the engine as\n"
    "their first argument. Several threads may call one engine at once.\n"
    "\n"
    "An engine belongs to the process that opened it. A child process made by fork\n"
    "(os.fork, a multiprocessing pool with the fork start method) inherits the object\n"
    "but not the engine: there every call on it raises ClosingError (\"engine belongs\n"
    "to process N ...\"), while close() and the child's end let go of it without\n"
    "touching the parent's database. A child opens its own engine with Engine.open;\n"
    "the same file opens there once the parent has closed it.\n"
    "\n"
    "    import json\n"
    "    import korvane\n"
    "\n"
    "    with korvane.Engine.open(\"memory.db\") as engine:\n"
    "        engine.write([{\"kind\": \"note\", \"source_id\": \"chat-1\",\n"
    "                       \"body\": json.dumps({\"text\": \"hello\"})}])\n"
    "        hits = engine.search(\"hello\").results";

// The signature has no $self because open is reached through the class rather than an instance.
// The interpreter reads the defaults shown here (only False) as Python literals. They must
// therefore stay simple literals and match the defaults the method itself applies. Otherwise
// inspect.signature and the actual call disagree.
inline constexpr const char* kOpen =
    "open(path, use_default_embedder=False)\n--\n\n"
    "Opens the database file at path (a str or an os.PathLike), creating it when\n"
    "missing, and returns its Engine.\n"
    "\n"
    "The engine is file-backed: it keeps the file, its write-ahead log and a lock\n"
    "file (path + \".lock\") side by side, and \":memory:\" is refused. One engine per\n"
    "file: while one is open, opening the same path again raises\n"
    "DatabaseLockedError.\n"
    "\n"
    "use_default_embedder=True loads the default sentence embedder\n"
    "(\"korvane-bge-small-en-v1.5\"), which semantic search and embed() need. Its\n"
    "files are fetched once from the model hub into ~/.cache/korvane/ and checked\n"
    "against pinned digests; with no network and no cached copy the open raises\n"
    "EmbedderError. Without an embedder, search is lexical, and what is written\n"
    "meanwhile is embedded once the file is opened with one.\n"
    "\n"
    "Raises DatabaseLockedError, CorruptionError (also for content another program\n"
    "changed that korvane cannot work on: the message names the table, what is wrong\n"
    "and how to set it right), IncompatibleSchemaVersionError, MigrationError,\n"
    "EmbedderIdentityMismatchError, EmbedderDimensionMismatchError,\n"
    "EmbedderError (the model could not be loaded; offline, the message says where\n"
    "its files are looked for), EmbedDevicePolicyError, RerankerDevicePolicyError,\n"
    "StorageError (the file cannot be opened: a directory, a FIFO, a read-only\n"
    "file, a loop of symbolic links, ...; the message names the path and the\n"
    "reason); InvalidArgumentError for a path holding a NUL character, TypeError\n"
    "for a path of another type.";

// "$self" marks the bound parameter: inspect.signature drops it, so the signature shows close()
// with no parameters. Everything after the blank line following "--" is the text help() prints.
// The long paragraphs are plain adjacent literals, and each "\n" ends one printed line.
inline constexpr const char* kClose =
    "close($self)\n--\n\n"
    "Closes the engine: stops its background work, closes the database and releases\n"
    "the lock file. A second close does nothing. Afterwards every method that needs\n"
    "the database raises ClosingError, while counters() and the other accessors\n"
    "still answer. Returns None.\n"
    "\n"
    "Background embedding stops after the text in progress; the rows still waiting\n"
    "for a vector get it after the next open. A search on another thread that waits\n"
    "for the reranker's first download stops waiting: close never waits for the\n"
    "network, and that search returns in its fused order (ce_score None), or raises\n"
    "ClosingError. An erasure or purge on another thread\n"
    "that has committed its deletion completes first (telemetry redaction, log\n"
    "truncation), so it returns as it would have. Raises StorageError, the engine\n"
    "closed all the same, when the database file was moved or deleted while open (the\n"
    "writes since the last checkpoint stay in the write-ahead log beside the old\n"
    "path), or when the final merge of the write-ahead log into the database, or its\n"
    "removal, failed (the disk failed or is full, or another program holds the file\n"
    "while the log holds an erasure's pages): the message says what stays where (rows\n"
    "safe only in the \"-wal\" file, or pages of theirs or of an erasure still\n"
    "readable there), and the next open merges the log and removes it. In a forked\n"
    "child that inherited the engine it does nothing: the engine stays open in the\n"
    "process that opened it.\n"
    "\n"
    "Called from a signal handler that runs inside another call of this engine\n"
    "which holds its locks (configure_projections, erase_source, purge), close\n"
    "returns at once: that call stops at its next look, rolls back (an erasure that\n"
    "has committed runs to its end), and closes the engine before it returns. The\n"
    "call then raises what the handler raised; when the handler returned without\n"
    "raising, it raises ClosingError, unless it is an erasure that had committed:\n"
    "erase_source then returns its EraseReport and purge returns None, as they\n"
    "would have.";

// The default 0.0 is written as a float literal, so inspect.signature reports a float default. A
// caller reading the signature sees timeout_s=0.0, which the text explains as "does not wait". Any
// change to the method's real default must be made here too, or the two disagree.
inline constexpr const char* kDrain =
    "drain($self, timeout_s=0.0)\n--\n\n"
    "Waits until the background embedding work is done, for at most timeout_s\n"
    "seconds, and returns None. The default 0 does not wait: it returns None when\n"
    "nothing is pending.\n"
    "\n"
    "Raises EmbedderRequiredError at once when rows wait for a vector and the engine\n"
    "has no embedder: edges written with a body, and nodes of vector-indexed kinds\n"
    "written while the file was open with an embedder and not embedded yet. An engine\n"
    "opened without an embedder queues none of the nodes it writes for a vector (even\n"
    "under a projection declared with vector=True), so for them drain returns at once;\n"
    "they are embedded, and drain waits for them, once the file is opened with\n"
    "Engine.open(path, use_default_embedder=True). Raises SchedulerError when the\n"
    "time-out passes with work still pending (its message says after how long and how\n"
    "many rows still wait, and why the last commit of their vectors failed when it\n"
    "did), StorageError before the time-out when every commit of the pending rows'\n"
    "vectors failed and nothing else is in hand (the message gives the file and the\n"
    "system's reason; the rows stay pending), ClosingError after close.";

// The text has a single parameter, $self, so inspect.signature shows open_report() with no
// arguments. The part after "--" is the help text.
inline constexpr const char* kOpenReport =
    "open_report($self)\n--\n\n"
    "What the opening did, as an OpenReport: the schema versions and migration\n"
    "steps, the embedder identity compared with the database, model download and\n"
    "cache events, the dense-arm state and where the models run. The same values\n"
    "before and after close.";

inline constexpr const char* kWrite =
    "write($self, batch)\n--\n\n"
    "Writes a batch of items in one transaction and returns its WriteReceipt: cursor\n"
    "(the batch's last write cursor), row_cursors (one per item, in order) and\n"
    "dangling_edge_endpoints (edge ends that name no node).\n"
    "\n"
    "batch is a list of dicts, one per item. Texts are str; a body holds JSON text\n"
    "(json.dumps(...)), which is what projections and list predicates read;\n"
    "full-text search and the embedder read the text it holds, its string escapes\n"
    "(\\n, \\uXXXX, ...) decoded (a body that is not JSON, as it is), and reads\n"
    "return it as written.\n"
    "  node, the plain dict (or {\"node\": {...}}): kind (required), source_id\n"
    "    (required: the provenance that erase_source forgets by; not empty, not\n"
    "    starting with \"_\"), body (default \"{}\"), logical_id (a later node with the\n"
    "    same logical id supersedes this one), state (\"active\", the default, or\n"
    "    \"pending\"), reason, valid_from and valid_until (int epoch seconds).\n"
    "  edge, {\"edge\": {...}}: kind, from and to (logical ids), source_id (all\n"
    "    required), logical_id, body, t_valid and t_invalid (int epoch seconds).\n"
    "  operational record, {\"op_store\": {...}}: collection, record_key, body (all\n"
    "    required), schema_id (the collection's name, to check body against its JSON\n"
    "    Schema; without it body is only checked to be JSON).\n"
    "  collection declaration, {\"admin_schema\": {...}}: name, kind (\"latest_state\"\n"
    "    or \"append_only_log\"), schema_json (a JSON Schema; all three required),\n"
    "    retention_json (default \"{}\"). A key of another name is refused.\n"
    "\n"
    "    import json\n"
    "    import korvane\n"
    "\n"
    "    with korvane.Engine.open(\"memory.db\") as engine:\n"
    "        engine.write([\n"
    "            {\"kind\": \"note\", \"logical_id\": \"n1\", \"source_id\": \"chat-7\",\n"
    "             \"body\": json.dumps({\"text\": \"Alice owns the parser\"})},\n"
    "            {\"edge\": {\"kind\": \"mentions\", \"from\": \"n1\", \"to\": \"alice\",\n"
    "                      \"source_id\": \"chat-7\"}},\n"
    "        ])\n"
    "\n"
    "The batch is written whole or not at all. Raises WriteValidationError for a\n"
    "malformed item, SchemaValidationError for a record or declaration its schema\n"
    "refuses (or a schema past a limit: 512 levels of nesting or of schemas applied\n"
    "one through another, 10,000,000 schema applications per record, patterns of\n"
    "64 KiB), OpStoreError for an unknown collection, StorageError when the\n"
    "database file was moved or deleted while open, ClosingError after close;\n"
    "TypeError when batch is not a list.";

// The signature is split over two literals, which the compiler joins with no break, so it stays
// one line before "--". All thirteen parameters after $self carry defaults (None, 0, False, 10). A
// positional call therefore needs only query, and each default must remain a literal inspect can
// parse.
inline constexpr const char* kSearch =
    "search($self, query, source_type=None, kind=None, created_after=None, status=None, rerank_depth=0, "
    "use_graph_arm=False, alpha=None, pool_n=None, explain=False, attributes=None, view=None, limit=10)\n--\n\n"
    "Hybrid search with an optional closed metadata filter and an optional\n"
    "cross-encoder rerank depth; every filter field is an optional keyword and all\n"
    "of them None is the unfiltered path, byte-identical to a search without them;\n"
    "rerank_depth=0 keeps the identity (soft-fallback) path, and a positive depth\n"
    "reranks the head of the fused hits when the cross-encoder is available, else\n"
    "falls back to identity.\n"
    "\n"
    "Returns a SearchResult whose results are SearchHit objects (id, kind, body,\n"
    "score, branch, source_id, ce_score) in rank order, at most limit (1 to 100).\n"
    "The vector arm runs when the engine has an embedder and rows are embedded;\n"
    "otherwise the full-text arm answers alone. Filters: source_type, kind and\n"
    "status (str), created_after (int epoch seconds), attributes (a list of (name,\n"
    "value) pairs of filterable projections); they hold for the hits of every arm.\n"
    "status keeps the rows whose body holds it at $.status, compared as\n"
    "read_list_filter's status term compares it (an edge's body for an edge);\n"
    "created_after keeps the rows written at or after that instant (a row an older\n"
    "version of korvane wrote has no recorded time: the time its vector was stored\n"
    "stands in, and without one it is left out). A filter that keeps few rows (a\n"
    "status, an attribute pair or a creation time that an index shows to hold at\n"
    "most 4096) has each arm score those rows alone, so it costs what it keeps.\n"
    "use_graph_arm=True also fuses in nodes\n"
    "reached over edges; explain=True adds an Explanation; alpha (default 0.3)\n"
    "weighs the cross-encoder in a rerank of pool_n hits (default rerank_depth).\n"
    "view is a ReadView (valid_as_of, include_out_of_window).\n"
    "\n"
    "Hits are distinct bodies: rows that share a body merge into one hit. Its fused\n"
    "score takes each arm's best place for the body once: the body's other copies\n"
    "still take their places further down that arm, but add nothing, so a body\n"
    "stored twice, or hundreds of times, never outranks a better match on the\n"
    "number of its copies. Each arm reads a bounded head of its ranking, counted in\n"
    "distinct bodies; the vector arm reads on until it holds limit distinct bodies\n"
    "(or has no more rows); superseded and inactive versions take no place among\n"
    "its candidates.\n"
    "\n"
    "The full-text arm ranks with the query's words of three or more letters (stop\n"
    "words left out). A query of more than 64 distinct such words ranks with the 64\n"
    "most selective of its first 1024 (those found in the fewest stored bodies), so\n"
    "a search costs about the same whatever the length of its query;\n"
    "search_text_only, search_projected_text and search_expand do the same.\n"
    "\n"
    "Raises InvalidArgumentError (a limit outside 1 to 100, a query longer than\n"
    "65536 bytes of UTF-8, a view that includes superseded or inactive rows),\n"
    "WriteValidationError for a blank query or one holding a lone surrogate, or a\n"
    "source_type, kind or status that is not a str (the message names it),\n"
    "InvalidFilterError for a filter on an undeclared attribute,\n"
    "VectorEquivalenceMismatchError (the engine opened with its dense arm disabled;\n"
    "search_text_only still answers), ClosingError after close.";

// As with kSearch, the two literals concatenate into a single signature line. query and name have
// no default and are the only required parameters. Every parameter after them mirrors search's
// filter keywords with None or 10 as defaults. "65536 bytes" here is the same limit kSearch states
// as bytes of UTF-8.
inline constexpr const char* kSearchProjectedText =
    "search_projected_text($self, query, name, source_type=None, kind=None, created_after=None, "
    "status=None, attributes=None, view=None, limit=10)\n--\n\n"
    "Lexically searches exactly one declared searchable projection with full-text\n"
    "indexing.\n"
    "\n"
    "name is a projection declared with the searchable role and fts=True; the\n"
    "filters and limit are those of search. Returns a SearchResult. Raises\n"
    "InvalidFilterError for a name that is not a declared searchable projection,\n"
    "InvalidArgumentError for a limit outside 1 to 100 or a query longer than 65536\n"
    "bytes, WriteValidationError for a blank query or a lone surrogate in query or\n"
    "name, ClosingError after close.";

// Only view and limit follow query, with defaults None and 10, so inspect shows three parameters
// after $self is dropped. The text is one paragraph of prose followed by the returns and raises
// paragraph. help() keeps the line breaks written here.
inline constexpr const char* kSearchTextOnly =
    "search_text_only($self, query, view=None, limit=10)\n--\n\n"
    "The explicit text-only path: it does not embed the query and never raises\n"
    "VectorEquivalenceMismatchError, so it stays serviceable when the engine opened\n"
    "with the dense arm disabled; matching node-body and edge-body full-text\n"
    "candidates are deduplicated by body deterministically and ranked before limit;\n"
    "no vector recall, cross-encoder rerank or graph arm runs; it takes the same\n"
    "optional view as search.\n"
    "\n"
    "Returns a SearchResult. Raises InvalidArgumentError for a limit outside 1 to\n"
    "100 or a query longer than 65536 bytes, WriteValidationError for a blank query\n"
    "or one holding a lone surrogate, ClosingError after close.";

// The embedder name inside the text uses escaped quotes so the Python string shows it in double
// quotes. The single parameter text has no default, so a call without it is refused by argument
// parsing before the method runs.
inline constexpr const char* kEmbed =
    "embed($self, text)\n--\n\n"
    "Embeds any text with the engine's pinned default embedder\n"
    "(\"korvane-bge-small-en-v1.5\") and returns the raw vector as a list of floats;\n"
    "raises EmbedderNotConfiguredError when the engine was opened without an\n"
    "embedder (use_default_embedder=False).\n"
    "\n"
    "Also raises EmbedderError when the embedder fails, ClosingError after close.";

// All four parameters after $self lack defaults, so every one is required, positionally or by
// keyword. The quoted messages inside the text are written with escaped quotes so they appear in
// double quotes in help(). The help text says the ids are write cursors, not SearchHit.id values.
inline constexpr const char* kRecordFeedback =
    "record_feedback($self, query_id, relevant_ids, irrelevant_ids, label_source)\n--\n\n"
    "Attaches the agent's relevance labels to a captured query_id; the ids are the\n"
    "engine's write cursors of the hits, not the typed SearchHit.id; fails when\n"
    "telemetry is off.\n"
    "\n"
    "relevant_ids and irrelevant_ids are sequences of ints, label_source a str\n"
    "saying who labelled. Returns None. Raises InvalidArgumentError (\"telemetry is\n"
    "not enabled\", \"unknown query_id\"), StorageError when the sink cannot be\n"
    "written.";

// sink_path has no default. "q<epoch>-<n>" is literal text shown to the reader, not a format
// string this code fills in. "1 s" and "10 s" are wait limits the help text states, and
// "/dev/null" and the "-wal" names are examples printed as written.
inline constexpr const char* kEnableTelemetry =
    "enable_telemetry($self, sink_path)\n--\n\n"
    "Turns on the opt-in local telemetry capture into the JSON-lines file sink_path\n"
    "(a str or an os.PathLike); off by default; a local file only, nothing leaves the\n"
    "machine. The path is resolved now (a relative one against the working\n"
    "directory, a symbolic link to its target): every record goes to that file. It\n"
    "must be a regular file or a path where one can be created. Query ids are\n"
    "\"q<epoch>-<n>\", the epoch new with each call, so they never repeat in a file.\n"
    "The database remembers the file: every later erase_source or purge redacts the\n"
    "erased ids in it, also in a session with telemetry off or on another file.\n"
    "Every record is appended under an advisory lock on the file (flock), which a\n"
    "redaction takes too while it puts the redacted file in place: records that\n"
    "another program appends without that lock may be lost to a redaction. While\n"
    "another program holds the lock, a search waits for it at most 1 s, then drops\n"
    "its record (counters().telemetry_records_dropped counts them) and returns\n"
    "its hits all the same; record_feedback waits at most 10 s, then raises.\n"
    "\n"
    "Returns None. Raises StorageError, naming the path and the reason, when it\n"
    "cannot be opened for appending (a missing or read-only directory), is not a\n"
    "regular file (a directory, a FIFO, a device such as /dev/null), is one of the\n"
    "database's own files (the database, its -wal, -shm, -journal or lock file, by\n"
    "any name), or when the database cannot record it; nothing is written then.";

// The help text names seven counter fields on CounterSnapshot. The signature has only $self, so
// counters() takes no arguments.
inline constexpr const char* kCounters =
    "counters($self)\n--\n\n"
    "The engine's counters as a CounterSnapshot: queries, writes (batches),\n"
    "write_rows, admin_ops, cache_hit, cache_miss and telemetry_records_dropped. Answers also after close.";

// enabled has no default, so set_profiling must be called with one argument. The help text
// describes it as a bool.
inline constexpr const char* kSetProfiling =
    "set_profiling($self, enabled)\n--\n\n"
    "Turns the engine's statement timing on or off (enabled: a bool). The timings go\n"
    "to the engine's lifecycle subscribers; this module registers none. Returns\n"
    "None.";

// The help text names the parameter value. The text states 100 as the threshold at open and 0 as
// the lowest accepted value, both in whole milliseconds.
inline constexpr const char* kSetSlowThreshold =
    "set_slow_threshold_ms($self, value)\n--\n\n"
    "Sets the duration in whole milliseconds (an int, 0 or more; 100 at open) above\n"
    "which a timed statement counts as slow. Returns None.";

// This and the next two texts describe read-only accessors: each signature lists only $self, so
// inspect shows them as taking no arguments.
inline constexpr const char* kDenseDisabled =
    "dense_disabled($self)\n--\n\n"
    "True exactly when the engine opened degraded (the vector-equivalence self-check\n"
    "found a divergence and every dense arm refuses); the same value as\n"
    "OpenReport.dense_disabled.";

// The help text names None as the answer when dense retrieval is healthy, so callers can test the
// result against None.
inline constexpr const char* kDenseDisabledReason =
    "dense_disabled_reason($self)\n--\n\n"
    "The human-readable reason of the degraded state, or None when dense retrieval\n"
    "is healthy.";

// The Python-side name in the signature, vector_equivalence_refusal_count, is longer than the
// constant's name. The signature text is what inspect.signature and help() show.
inline constexpr const char* kRefusalCount =
    "vector_equivalence_refusal_count($self)\n--\n\n"
    "A telemetry counter of the query-time dense-arm refusals raised because the\n"
    "engine opened degraded.";

// The text distinguishes per-thread from engine-wide ids. A thread that has not searched falls
// back to the most recent id the engine captured, and None covers both telemetry being off and no
// capture yet.
inline constexpr const char* kLastTelemetryQueryId =
    "last_telemetry_query_id($self)\n--\n\n"
    "The query_id of the calling thread's most recent search captured by telemetry\n"
    "(for record_feedback): each thread gets the id of its own search, whatever\n"
    "other threads searched since. A thread that has not searched since telemetry\n"
    "was enabled gets the engine's most recently captured query_id. None when\n"
    "telemetry is off or no query was captured yet.";

// "16 MiB" is spelled out as 16 × 1024 × 1024 = 16777216 bytes, so the reader sees the exact
// limit. KORVANE_EXTRACTOR_TIMEOUT_MS is named as an environment setting, and the text gives no
// default for it.
inline constexpr const char* kIngestWithExtractor =
    "ingest_with_extractor($self, cmd, documents)\n--\n\n"
    "Runs the extractor program cmd (an argument list, no shell), sends it the\n"
    "documents (dicts with source_doc_id and body) and writes the entities and\n"
    "relations it returns as nodes and edges; not atomic: each batch commits on its\n"
    "own.\n"
    "\n"
    "Each reply is one line of at most 16 MiB (16777216 bytes) of UTF-8 JSON.\n"
    "\n"
    "Returns an IngestWithExtractorReceipt (nodes_written, edges_written,\n"
    "docs_processed). Raises ExtractorError when the program fails, breaks the\n"
    "protocol or does not answer within KORVANE_EXTRACTOR_TIMEOUT_MS, or returns an\n"
    "entity or edge the engine cannot store (a NUL byte in a type or relation, a\n"
    "confidence outside 0 to 1, an unknown source_doc_id); the message says what\n"
    "the program sent (a short, escaped excerpt) and where. Also the errors of\n"
    "write, and ClosingError after close. The program's standard error is copied\n"
    "to this process's; when it ends without answering, the error says how it\n"
    "ended and quotes the last lines it wrote there.";

// The reply limit repeats kIngestWithExtractor's 16 MiB (16777216 bytes), and the same
// KORVANE_EXTRACTOR_TIMEOUT_MS setting is named here for the consolidator program. Both parameters
// are required.
inline constexpr const char* kConsolidateWithProvider =
    "consolidate_with_provider($self, cmd, axes)\n--\n\n"
    "Runs the consolidator program cmd (an argument list, no shell), sends it each\n"
    "axis's cluster of competing current edges (axes are dicts with\n"
    "subject_logical_id and relation) and applies its keep, supersede and invalidate\n"
    "verdicts, one transaction per cluster.\n"
    "\n"
    "Each reply is one line of at most 16 MiB (16777216 bytes) of UTF-8 JSON.\n"
    "\n"
    "Returns a ConsolidateReceipt (clusters_processed, edges_examined, edges_kept,\n"
    "edges_invalidated, edges_superseded). Raises ConsolidatorError when the program\n"
    "fails, breaks the protocol or does not answer within\n"
    "KORVANE_EXTRACTOR_TIMEOUT_MS, or when its verdicts name an edge outside the\n"
    "cluster, name one twice or leave one out; the message says what the program\n"
    "sent and where. ClosingError after close.";

// heartbeat_interval_ms defaults to None, so only logger is required. The text states outright
// that the call registers nothing.
inline constexpr const char* kAttachLoggingSubscriber =
    "attach_logging_subscriber($self, logger, heartbeat_interval_ms=None)\n--\n\n"
    "Checks its arguments and returns None; nothing is registered and the logger is\n"
    "never called.";

// __enter__ takes only $self. Returning the engine is what binds it to the name after "as" in a
// with statement.
inline constexpr const char* kEnter =
    "__enter__($self)\n--\n\n"
    "Returns the engine itself, for `with Engine.open(path) as engine:`.";

// The three parameters after $self are the ones Python's with statement passes to __exit__. The
// help text states that any exception raised in the block still propagates.
inline constexpr const char* kExit =
    "__exit__($self, exc_type, exc_value, traceback)\n--\n\n"
    "Closes the engine (see close) and lets any exception of the block go on.";

}  // namespace korvane::py::docs
