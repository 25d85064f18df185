"""A randomized check of writes, transitions, erasures, purges and reopens against a plain
model of what they mean.

A seeded generator writes batches of nodes and edges from several sources over a few
logical ids (edges with and without bodies, superseding by logical id or by endpoints and
kind), moves nodes through lifecycle states, erases sources, purges deleted ids and
reopens the file. After every step the engine's answers are compared with the model:
read_get of every logical id, read_list, the text search of each stored version's unique
word and graph_neighbors of every logical id. At each close every file in the directory is
scanned for the words of erased rows.

The model, in plain terms:
- A node version is current when it is the newest stored version of its logical id (one
  without a logical id always is); reads see it when it is current and active.
- A transition sets the state of the current version. When an erasure removes a version
  whose state a transition set, that state passes to the newest surviving older version of
  the id: an erasure never undoes the user's word.
- An edge version is current when no stored later edge supersedes it (one with the same
  logical id, or one with a body and the same endpoints and kind) and no purge pinned it.
  A purge pins exactly the versions it would otherwise bring back: every edge version it
  leaves that an edge it removes superseded directly, and every older version of a removed
  edge's logical id. A version that a surviving edge superseded is not pinned: once an
  erasure takes that edge and nothing else supersedes the version, it is current again.

A second test runs the history with hybrid searches and sessions with telemetry off or
on one of two files, and checks after every erasure and purge that no telemetry file
still lists an id it erased.

CI runs a few seeds; by hand, more seeds and steps:
    KORVANE_MODEL_SEEDS=1-200 KORVANE_MODEL_TELEMETRY_SEEDS=101-300 KORVANE_MODEL_STEPS=1000 \
        pytest tests/python/test_erasure_model.py
A third run, with seeds of its own (KORVANE_PURGE_MODEL_SEEDS), writes mostly edges and
purges their endpoints between erasures; a fourth (KORVANE_CHAIN_MODEL_SEEDS) writes edges
from one node that replace each other by endpoints and by id, purges where they point and
erases the sources of the versions in between.
"""

import contextlib
import hashlib
import json
import os
import random
import sqlite3

import pytest


def _seeds(text):
    seeds = []
    for part in text.split(","):
        low, _, high = part.partition("-")
        seeds.extend(range(int(low), int(high or low) + 1))
    return seeds


SEEDS = _seeds(os.environ.get("KORVANE_MODEL_SEEDS", "1-3"))
PURGE_SEEDS = _seeds(os.environ.get("KORVANE_PURGE_MODEL_SEEDS", "1-3"))
STEPS = int(os.environ.get("KORVANE_MODEL_STEPS", "250"))

NODE_IDS = ["n0", "n1", "n2", "n3", "n4"]
EDGE_IDS = ["e0", "e1", "e2"]
SOURCES = ["s0", "s1", "s2", "s3", "s4"]
# No vowels and no "s": the stemmer leaves such words as they are, in the index too.
LETTERS = "bcdfghjkmnpqrtvwxz"


class Node:
    def __init__(self, cursor, item, word):
        self.cursor, self.word = cursor, word
        self.lid, self.source, self.body = item.get("logical_id"), item["source_id"], item["body"]
        self.state, self.marked = item.get("state", "active"), False


class Edge:
    def __init__(self, cursor, fields, word):
        self.cursor, self.word = cursor, word
        self.lid, self.source, self.body = fields.get("logical_id"), fields["source_id"], fields.get("body")
        self.ends = (fields["from"], fields["to"], fields["kind"])
        self.dead = False


LEGAL = {"pending": ["active", "deleted"], "active": ["deleted"], "deleted": ["active"]}


class Model:
    def __init__(self):
        self.nodes, self.edges = [], []

    # -- what is current --
    def current_node(self, lid):
        versions = [v for v in self.nodes if v.lid == lid]
        return max(versions, key=lambda v: v.cursor) if versions else None

    def visible_nodes(self):
        return [v for v in self.nodes if v.state == "active" and (v.lid is None or self.current_node(v.lid) is v)]

    @staticmethod
    def supersedes(later, edge):
        if later.cursor <= edge.cursor:
            return False
        return (edge.lid is not None and later.lid == edge.lid) or (later.body is not None and later.ends == edge.ends)

    def superseder(self, edge):
        return min((y for y in self.edges if self.supersedes(y, edge)), key=lambda y: y.cursor, default=None)

    def current_edges(self):
        return [x for x in self.edges if not x.dead and self.superseder(x) is None]

    # -- steps --
    def erase(self, source):
        gone = [v for v in self.nodes if v.source == source]
        for version in sorted(gone, key=lambda v: v.cursor):
            if not version.marked:
                continue
            older = [v for v in self.nodes if v.lid == version.lid and v.source != source and v.cursor < version.cursor]
            if older:
                heir = max(older, key=lambda v: v.cursor)
                heir.state, heir.marked = version.state, True
        erased_edges = [x for x in self.edges if x.source == source]
        self.nodes = [v for v in self.nodes if v.source != source]
        self.edges = [x for x in self.edges if x.source != source]
        return gone + erased_edges

    def purge(self, lid):
        gone_nodes = [v for v in self.nodes if v.lid == lid]
        gone_edges = [x for x in self.edges if lid in x.ends[:2]]
        before = {id(x): self.superseder(x) for x in self.edges}
        self.nodes = [v for v in self.nodes if v.lid != lid]
        self.edges = [x for x in self.edges if lid not in x.ends[:2]]
        for x in self.edges:
            replaced = any(before[id(x)] is g for g in gone_edges)
            older_version = any(x.lid is not None and g.lid == x.lid and g.cursor > x.cursor for g in gone_edges)
            if replaced or older_version:
                x.dead = True
        return gone_nodes + gone_edges

    # -- expectations --
    def neighbours(self, root):
        visible = {v.lid for v in self.visible_nodes() if v.lid is not None}
        if root not in visible:
            return []
        return sorted({x.ends[1] for x in self.current_edges() if x.ends[0] == root and x.ends[1] in visible} - {root})

    def searchable_bodies(self):
        found = {v.word: v.body for v in self.visible_nodes()}
        found.update({x.word: x.body for x in self.current_edges() if x.body is not None})
        return found


class Run:
    node_share, edge_id_share, edge_body_share = 0.6, 0.5, 0.6
    edge_kinds, edge_froms = ["link", "cite"], NODE_IDS

    def __init__(self, k, tmp_path, seed):
        self.k, self.dir, self.rng = k, tmp_path, random.Random(seed)
        self.path = str(tmp_path / "memory.db")
        self.engine = k.Engine.open(self.path)
        self.model = Model()
        self.erased_words, self.recheck, self.residues = set(), set(), []
        self.words = set()

    def word(self):
        while True:
            w = "zq" + "".join(self.rng.choice(LETTERS) for _ in range(8))
            if w not in self.words:
                self.words.add(w)
                return w

    # -- steps --
    def write(self):
        items, words = [], []
        for _ in range(self.rng.randint(1, 4)):
            w = self.word()
            source = self.rng.choice(SOURCES)
            if self.rng.random() < self.node_share:
                item = {"kind": "note", "source_id": source, "body": json.dumps({"text": f"{w} common words"})}
                if self.rng.random() < 0.8:
                    item["logical_id"] = self.rng.choice(NODE_IDS)
                if self.rng.random() < 0.15:
                    item["state"] = "pending"
            else:
                fields = {"kind": self.rng.choice(self.edge_kinds), "from": self.rng.choice(self.edge_froms),
                          "to": self.rng.choice(NODE_IDS), "source_id": source}
                if self.rng.random() < self.edge_id_share:
                    fields["logical_id"] = self.rng.choice(EDGE_IDS)
                if self.rng.random() < self.edge_body_share:
                    fields["body"] = f"{w} edge words"
                item = {"edge": fields}
            items.append(item)
            words.append(w)
        receipt = self.engine.write(items)
        for cursor, item, w in zip(receipt.row_cursors, items, words):
            if "edge" in item:
                self.model.edges.append(Edge(cursor, item["edge"], w))
            else:
                self.model.nodes.append(Node(cursor, item, w))
        return f"write {items}"

    def transition(self):
        lid, to = self.rng.choice(NODE_IDS), self.rng.choice(["active", "deleted"])
        current = self.model.current_node(lid)
        state = current.state if current else "purged"
        if to in LEGAL.get(state, []):
            self.k.transition(self.engine, lid, to)
            current.state, current.marked = to, True
        else:
            with pytest.raises(self.k.IllegalTransitionError) as refused:
                self.k.transition(self.engine, lid, to)
            assert refused.value.from_state == state
        return f"transition {lid} {to} (from {state})"

    def erase(self):
        source = self.rng.choice(SOURCES)
        gone = self.model.erase(source)
        report = self.k.erase_source(self.engine, source)
        assert (report.nodes_excised, report.edges_excised) == (
            sum(isinstance(v, Node) for v in gone), sum(isinstance(v, Edge) for v in gone))
        self.forget(gone)
        return f"erase {source}"

    def purge(self):
        deleted = [lid for lid in NODE_IDS if (c := self.model.current_node(lid)) and c.state == "deleted"]
        lid = self.rng.choice(deleted) if deleted and self.rng.random() < 0.8 else self.rng.choice(NODE_IDS)
        current = self.model.current_node(lid)
        if current is not None and current.state != "deleted":
            with pytest.raises(self.k.IllegalTransitionError):
                self.k.purge(self.engine, lid)
            return f"purge {lid} refused"
        if current is not None:  # an id without node rows purges nothing, not even edges
            self.forget(self.model.purge(lid))
        self.k.purge(self.engine, lid)
        return f"purge {lid}"

    def reopen(self):
        self.close_and_scan()
        self.engine = self.k.Engine.open(self.path)
        self.recheck |= self.erased_words
        return "reopen"

    def forget(self, gone):
        words = {v.word for v in gone}
        self.erased_words |= words
        self.recheck |= words

    # -- comparisons --
    def compare(self, what):
        k, engine, model = self.k, self.engine, self.model
        visible = {v.lid: v for v in model.visible_nodes() if v.lid is not None}
        for lid in NODE_IDS:
            record = k.read_get(engine, lid)
            expected = visible.get(lid)
            got = None if record is None else (record.write_cursor, record.body)
            assert got == (None if expected is None else (expected.cursor, expected.body)), (what, lid)
        listed = sorted(r.write_cursor for r in k.read_list(engine, "note", limit=100000))
        assert listed == sorted(v.cursor for v in model.visible_nodes() if v.lid is not None), what
        searchable = model.searchable_bodies()
        stored = {v.word for v in model.nodes} | {x.word for x in model.edges if x.body is not None}
        for word in sorted(stored | self.recheck):
            bodies = [hit.body for hit in engine.search_text_only(word, limit=5).results]
            assert bodies == ([searchable[word]] if word in searchable else []), (what, word)
        self.recheck.clear()
        for lid in NODE_IDS:
            walked = sorted(n.logical_id for n in k.graph_neighbors(engine, lid, 1, "outgoing"))
            assert walked == model.neighbours(lid), (what, lid)

    def close_and_scan(self):
        self.engine.close()
        for entry in sorted(self.dir.iterdir()):
            if not entry.is_file():
                continue
            data = entry.read_bytes()
            left = sorted(w for w in self.erased_words if w.encode() in data)
            if left:
                self.residues.append((entry.name, left))


def play(run, steps):
    """STEPS steps drawn by weight from (step, weight) pairs, each compared with the model;
    then the scan of the files at the last close."""
    actions, weights = zip(*steps)
    history = []
    try:
        for _ in range(STEPS):
            history.append(run.rng.choices(actions, weights)[0]())
            run.compare(history[-4:])
    finally:
        run.close_and_scan()
    assert not run.residues, f"erased words left in the files: {run.residues}"


@pytest.mark.parametrize("seed", SEEDS)
def test_reads_searches_and_walks_follow_the_model(k, tmp_path, seed):
    run = Run(k, tmp_path, seed)
    play(run, [(run.write, 45), (run.transition, 15), (run.erase, 15), (run.purge, 8), (run.reopen, 4)])


class EndpointPurgeRun(Run):
    """Mostly edges, most with a logical id, whose endpoints are deleted and purged between
    erasures of the sources of the versions they superseded."""

    # Few endpoints and one kind: versions of one edge supersede those of another.
    node_share, edge_id_share = 0.35, 0.7
    edge_kinds, edge_froms = ["link"], NODE_IDS[:2]

    def __init__(self, k, tmp_path, seed):
        super().__init__(k, tmp_path, seed)
        self.pin_mismatches = []

    def purge_targets(self):
        return {end for x in self.model.edges for end in x.ends[:2]}

    def purge_endpoint(self):
        ends = sorted(self.purge_targets())
        if not ends:
            return self.write()
        lid = self.rng.choice(ends)
        current = self.model.current_node(lid)
        if current is not None and current.state != "deleted":
            self.k.transition(self.engine, lid, "deleted")
            current.state, current.marked = "deleted", True
        if current is not None:
            self.forget(self.model.purge(lid))
        self.k.purge(self.engine, lid)
        return f"purge endpoint {lid}"

    def close_and_scan(self):
        super().close_and_scan()
        # The pins themselves, not only what they hide: an edge whose superseder is gone
        # for good is one the model counts as pinned.
        with contextlib.closing(sqlite3.connect(f"file:{self.path}?mode=ro", uri=True)) as conn:
            stored = sorted(row[0] for row in conn.execute(
                "SELECT write_cursor FROM canonical_edges e WHERE superseded_at IS NOT NULL AND NOT EXISTS "
                "(SELECT 1 FROM canonical_edges s WHERE s.write_cursor = e.superseded_at)"))
        expected = sorted(x.cursor for x in self.model.edges if x.dead)
        if stored != expected:
            self.pin_mismatches.append((len(self.words), stored, expected))


@pytest.mark.parametrize("seed", PURGE_SEEDS)
def test_purges_of_edge_endpoints_then_erasures_follow_the_model(k, tmp_path, seed):
    run = EndpointPurgeRun(k, tmp_path, seed)
    play(run, [(run.write, 40), (run.purge_endpoint, 10), (run.erase, 18), (run.transition, 6), (run.reopen, 3)])
    assert not run.pin_mismatches, f"pinned edges (words written so far, in the file, in the model): {run.pin_mismatches}"


# ---- what a purge pins -------------------------------------------------------------------
#
# Every edge leaves one node, most have a body, half a logical id: an edge replaces another
# by endpoints, a later version of its id goes to another node, which is purged, and the
# source of the middle version is erased. The purge pins only what it would bring back (the
# versions its edges replaced directly, the older versions of their ids); the edge the
# middle version had replaced by endpoints comes back with that erasure. Seeds of its own:
# KORVANE_CHAIN_MODEL_SEEDS.

CHAIN_SEEDS = _seeds(os.environ.get("KORVANE_CHAIN_MODEL_SEEDS", "1-3"))


class ChainPurgeRun(EndpointPurgeRun):
    node_share, edge_id_share, edge_body_share = 0.2, 0.5, 0.85
    edge_froms = NODE_IDS[:1]

    def purge_targets(self):
        # Where the edges point, never where they leave: the edges to the other endpoints
        # stay, to be erased.
        return {x.ends[1] for x in self.model.edges} - {NODE_IDS[0]}


@pytest.mark.parametrize("seed", CHAIN_SEEDS)
def test_a_purge_pins_only_what_it_would_bring_back(k, tmp_path, seed):
    run = ChainPurgeRun(k, tmp_path, seed)
    play(run, [(run.write, 40), (run.purge_endpoint, 10), (run.erase, 18), (run.reopen, 4)])
    assert not run.pin_mismatches, f"pinned edges (words written so far, in the file, in the model): {run.pin_mismatches}"


# ---- telemetry across sessions ---------------------------------------------------------
#
# The same history with hybrid searches, whose query records list the stable ids of their
# hits in the telemetry file of the session: each session has telemetry off or on one of
# two files. After every erasure and purge, no telemetry file lists an id it erased,
# whichever session wrote it and whether telemetry is on now.

TELEMETRY_SEEDS = _seeds(os.environ.get("KORVANE_MODEL_TELEMETRY_SEEDS", "101-103"))
TELEMETRY_FILES = ["telemetry-a.jsonl", "telemetry-b.jsonl"]


def stable_id(row):
    if row.lid:
        return "l:" + row.lid
    return "h:" + hashlib.sha256((row.body or "").encode()).hexdigest()


class TelemetryRun(Run):
    def __init__(self, k, tmp_path, seed):
        super().__init__(k, tmp_path, seed)
        self.sessions, self.erased_ids = [], set()
        self.choose_telemetry(TELEMETRY_FILES[0])

    def choose_telemetry(self, choice=None):
        choice = choice or self.rng.choice([None] + TELEMETRY_FILES)
        if choice is not None:
            self.engine.enable_telemetry(str(self.dir / choice))
        self.sessions.append(choice)

    def reopen(self):
        super().reopen()
        self.choose_telemetry()
        return f"reopen, telemetry {self.sessions[-1]}"

    def search(self):
        stored = sorted({v.word for v in self.model.nodes} | {x.word for x in self.model.edges if x.body})
        query = self.rng.choice(stored + ["common words", "edge words"])
        self.engine.search(query, limit=20)
        return f"search {query}"

    def forget(self, gone):
        super().forget(gone)
        self.erased_ids = {stable_id(row) for row in gone}

    def erase(self):
        self.erased_ids = set()
        done = super().erase()
        self.check_telemetry_files(done)
        return done

    def purge(self):
        self.erased_ids = set()
        done = super().purge()
        self.check_telemetry_files(done)
        return done

    def check_telemetry_files(self, what):
        for name in TELEMETRY_FILES:
            path = self.dir / name
            if not path.exists():
                continue
            listed = set()
            for line in path.read_text().splitlines():
                listed.update(i for i in json.loads(line).get("result_stable_ids", []) if isinstance(i, str))
            assert not listed & self.erased_ids, (what, name, sorted(listed & self.erased_ids), self.sessions)


@pytest.mark.parametrize("seed", TELEMETRY_SEEDS)
def test_no_telemetry_file_keeps_an_erased_id(k, tmp_path, seed):
    run = TelemetryRun(k, tmp_path, seed)
    play(run, [(run.write, 40), (run.search, 20), (run.transition, 10), (run.erase, 12), (run.purge, 6),
               (run.reopen, 8)])


# ---- telemetry files that vanish, tear and come back ------------------------------------
#
# The telemetry history again, with the files themselves changing between sessions: one not
# attached to the engine is moved aside (and perhaps back later), or loses the end of its
# last record as a crash or a full disk leaves it. After every erasure and purge no file the
# engine remembers holds an erased id's bytes, whole records or torn. A file moved aside
# while an erasure runs is out of reach, like any copy: the engine forgets it, and it is
# checked again once telemetry is enabled on it.

TELEMETRY_FILE_SEEDS = _seeds(os.environ.get("KORVANE_MODEL_TELEMETRY_FILE_SEEDS", "201-203"))


class TelemetryFileRun(TelemetryRun):
    def __init__(self, k, tmp_path, seed):
        self.forgotten = set()  # file names an erasure found away (the engine no longer redacts them)
        super().__init__(k, tmp_path, seed)

    def choose_telemetry(self, choice=None):
        super().choose_telemetry(choice)
        self.forgotten.discard(self.sessions[-1])

    def detached(self):
        return [name for name in TELEMETRY_FILES if name != self.sessions[-1]]

    def tear(self):
        present = [name for name in TELEMETRY_FILES if (self.dir / name).exists()]
        if not present:
            return "tear nothing"
        name = self.rng.choice(present)
        path = self.dir / name
        cut = min(path.stat().st_size, self.rng.randint(1, 40))
        with open(path, "r+b") as f:
            f.truncate(path.stat().st_size - cut)
        return f"tear {name} by {cut}"

    def vanish(self):
        candidates = [n for n in self.detached() if (self.dir / n).exists() and not (self.dir / (n + ".away")).exists()]
        if not candidates:
            return "vanish nothing"
        name = self.rng.choice(candidates)
        (self.dir / name).rename(self.dir / (name + ".away"))
        return f"vanish {name}"

    def come_back(self):
        candidates = [n for n in TELEMETRY_FILES if (self.dir / (n + ".away")).exists() and not (self.dir / n).exists()]
        if not candidates:
            return "come back nothing"
        name = self.rng.choice(candidates)
        (self.dir / (name + ".away")).rename(self.dir / name)
        return f"come back {name}"

    def check_telemetry_files(self, what):
        # An erasure that ran while a detached file was away left it out of reach.
        self.forgotten |= {n for n in self.detached() if not (self.dir / n).exists()}
        patterns = [json.dumps(i)[1:-1].encode() for i in self.erased_ids]
        for name in TELEMETRY_FILES:
            path = self.dir / name
            if name in self.forgotten or not path.exists():
                continue
            data = path.read_bytes()
            left = sorted(p for p in patterns if p in data)
            assert not left, (what, name, left, self.sessions)


@pytest.mark.parametrize("seed", TELEMETRY_FILE_SEEDS)
def test_no_telemetry_file_keeps_an_erased_id_when_files_vanish_tear_or_come_back(k, tmp_path, seed):
    run = TelemetryFileRun(k, tmp_path, seed)
    play(run, [(run.write, 40), (run.search, 20), (run.transition, 8), (run.erase, 12), (run.purge, 5),
               (run.reopen, 8), (run.tear, 5), (run.vanish, 4), (run.come_back, 4)])
