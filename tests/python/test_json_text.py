"""Bodies written as JSON are found by the words they hold: the full-text indexes read a
JSON body's text with its string escapes decoded (line breaks, tabs, quotes, non-ASCII
characters), whether json.dumps escaped every non-ASCII character or ensure_ascii=False
kept them; the body itself is stored and read back byte for byte as written."""

import hashlib
import json
import subprocess
import sys

import pytest

LINES = "first line about alpha\nbravo starts the second line\n\ncharlie after a blank\tdelta after a tab"
LANGUAGES = "Frau Müller kauft Käse in Москва im café, 東京 \"quoted\" C:\\path 😀"
WORDS = ["alpha", "second", "bravo", "charlie", "delta", "Müller", "Käse", "Москва", "café", "東京", "quoted", "path"]

WRITERS = {
    "json.dumps": json.dumps,
    "ensure_ascii=False": lambda value: json.dumps(value, ensure_ascii=False),
}


def node(logical_id, body):
    item = {"kind": "note", "source_id": "s", "body": body}
    if logical_id is not None:
        item["logical_id"] = logical_id
    return item


def edge(src, dst, body):
    return {"edge": {"kind": "link", "source_id": "s", "from": src, "to": dst, "body": body}}


def hits(engine, word, **kwargs):
    return [(hit.branch, hit.id.value, hit.body) for hit in engine.search_text_only(word, limit=10, **kwargs).results]


@pytest.mark.parametrize("writer", WRITERS.values(), ids=WRITERS.keys())
def test_every_word_of_a_json_body_is_found_and_the_body_reads_back_as_written(k, engine, writer):
    lines = writer({"text": LINES})
    languages = writer({"text": LANGUAGES, "tags": ["über"]})
    engine.write([node("lines", lines), node("languages", languages)])
    for word in WORDS:
        found = hits(engine, word)
        assert len(found) == 1, (word, found)
        assert found[0][1] in ("lines", "languages"), (word, found)
    assert hits(engine, "über") == [("text", "languages", languages)]
    assert hits(engine, "nbravo tdelta u00fcller") == []
    assert k.read_get(engine, "lines").body == lines
    assert k.read_get(engine, "languages").body == languages


@pytest.mark.parametrize("writer", WRITERS.values(), ids=WRITERS.keys())
def test_every_word_of_a_json_edge_body_is_found(engine, writer):
    link = writer({"fact": "Käse from the edge\nhotel\tnovember"})
    engine.write([node("a", "{}"), node("b", "{}"), edge("a", "b", link)])
    for word in ("käse", "hotel", "november"):
        assert [(branch, body) for branch, _, body in hits(engine, word)] == [("text_edge", link)], word


def test_a_hit_carries_the_stored_body_and_its_content_id(k, engine):
    escaped = json.dumps({"text": "one\ntwo"})
    kept = json.dumps({"text": "drei Käse"})
    engine.write([node(None, escaped), node(None, escaped), node(None, kept)])
    found = engine.search_text_only("two", limit=10).results
    # Two rows of one body are one hit, named by the hash of the body as written.
    assert [(hit.body, hit.id.space, hit.id.value) for hit in found] == [
        (escaped, "content", hashlib.sha256(escaped.encode()).hexdigest())]
    assert [hit.body for hit in engine.search_text_only("käse", limit=10).results] == [kept]


# A body that is not one JSON value is indexed as written: "C:\new" holds the word "new",
# not a line break followed by "ew".
@pytest.mark.parametrize("body, found, absent", [
    ("C:\\new\\table", ["new", "table"], ["ew", "able"]),
    ('{"text": "a\\nb"} trailing', ["nb", "trailing"], []),
    ('{"text": "broken\\nline"', ["nline"], ["line"]),
])
def test_a_body_that_is_not_json_is_indexed_as_written(engine, body, found, absent):
    engine.write([node("x", body)])
    for word in found:
        assert [b for _, _, b in hits(engine, word)] == [body], word
    for word in absent:
        assert hits(engine, word) == [], word


# What a build before this one leaves of a file: full-text rows that hold the bodies as
# written, escapes and all, at schema version 28. Run in another process, on a closed file.
_AS_AN_OLDER_BUILD_LEFT_IT = """
import sqlite3, sys
conn = sqlite3.connect(sys.argv[1])
conn.executescript('''
UPDATE search_index SET body = (SELECT body FROM canonical_nodes c WHERE c.write_cursor = search_index.write_cursor);
UPDATE search_index_v2 SET body = (SELECT body FROM canonical_nodes c WHERE c.write_cursor = search_index_v2.write_cursor);
UPDATE search_index_edges SET body = (SELECT body FROM canonical_edges c
                                      WHERE c.write_cursor = search_index_edges.write_cursor);
PRAGMA user_version = 28;
''')
conn.close()
"""


def test_a_file_of_the_build_before_is_searched_by_its_words_after_the_upgrade(k, db_path):
    lines, link = json.dumps({"text": LINES}), json.dumps({"fact": "Käse\nnovember"})
    engine = k.Engine.open(db_path)
    engine.write([node("lines", lines), node("a", "{}"), node("b", "{}"), edge("a", "b", link)])
    engine.close()
    subprocess.run([sys.executable, "-c", _AS_AN_OLDER_BUILD_LEFT_IT, db_path], check=True)

    engine = k.Engine.open(db_path)
    try:
        for word in ("bravo", "charlie", "delta"):
            assert hits(engine, word) == [("text", "lines", lines)], word
        assert [b for branch, _, b in hits(engine, "käse november") if branch == "text_edge"] == [link]
        assert k.read_get(engine, "lines").body == lines
        report = engine.open_report()
        assert (report.schema_version_before, report.schema_version_after) == (28, 31)
        assert [step.step_id for step in report.migration_steps] == [29, 30, 31]
    finally:
        engine.close()
