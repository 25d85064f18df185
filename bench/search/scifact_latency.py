"""Search latency on SciFact (5,183 abstracts, all-MiniLM-L6-v2 as the default embedder),
one client thread, the engine and its peers in one run:

  engine      search_text_only (limit 10), search at its default limit, at limit 10 and
              100, with the graph arm; and Engine.embed of the query alone, the query
              embedding that every hybrid search pays before it reaches the database;
  peers       a bare FTS5 query and a hand-written FTS5 + sqlite-vec hybrid with
              reciprocal-rank fusion (bench_scifact_peer, a process of its own, over the
              same documents and stored vectors, asked query by query between the
              engine's searches, so both meet the same load); LanceDB's full-text and
              hybrid search when a Python with lancedb is found (scifact_lancedb.py, in
              that Python, once per round). No peer embeds: they get the query vectors the
              engine made.
Each figure is the median over rounds of the p50 over the test queries. Also nDCG@10 of each (text-only over its limit-100 list, as
scifact_quality.py reads it).

The embedded engine database is kept in --work (embedding the corpus takes minutes) and
reused while its "complete" marker is there.

Run: PYTHONPATH=build/python .venv/bin/python bench/search/scifact_latency.py \
         [--data DIR] [--model DIR] [--work DIR] [--rounds N] [--peer PATH] [--lancedb-python PATH]
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from scifact_hybrid import (REPO, drain_until_embedded, open_vector_engine,  # noqa: E402
                            pin_default_embedder, write_docs)
from scifact_quality import default_data_dir, load, ndcg_at  # noqa: E402


def p50(values):
    values = sorted(values)
    return values[len(values) // 2]


def open_engine(work, corpus):
    path = os.path.join(work, "scifact.db")
    marker = os.path.join(work, "complete")
    if not os.path.exists(marker):
        for name in os.listdir(work):
            os.remove(os.path.join(work, name))
        engine = open_vector_engine(path)
        t0 = time.perf_counter()
        write_docs(engine, corpus)
        drain_until_embedded(engine)
        print(f"embedded {len(corpus)} documents in {time.perf_counter() - t0:.0f} s")
        Path(marker).touch()
        return engine, path
    from korvane import _korvane as k
    return k.Engine.open(path, use_default_embedder=True), path


class Peer:
    """bench_scifact_peer as a served process: one query at a time, timed inside the peer."""

    def __init__(self, cmd):
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            raise SystemExit("the hand-written peer did not start")

    def run(self, kind, index):
        self.proc.stdin.write(f"{kind} {index}\n")
        self.proc.stdin.flush()
        fields = self.proc.stdout.readline().split()
        return float(fields[0]), fields[1:]

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


def interleaved_round(engine, peer, queries, rankings):
    """One pass over the queries; per query every engine search, then each peer search, so
    that all of them meet the same load. p50 per search."""
    kinds = {
        "text-only": lambda q: engine.search_text_only(q, limit=10),
        "hybrid (default limit)": lambda q: engine.search(q),
        "hybrid, limit 10": lambda q: engine.search(q, limit=10),
        "hybrid, limit 100": lambda q: engine.search(q, limit=100),
        "hybrid + graph arm": lambda q: engine.search(q, use_graph_arm=True),
        "query embedding": lambda q: engine.embed(q),
    }
    times = {("engine", name): [] for name in kinds}
    for index, (qid, text) in enumerate(queries):
        for name, run in kinds.items():
            t0 = time.perf_counter()
            result = run(text)
            times[("engine", name)].append((time.perf_counter() - t0) * 1e3)
            if name != "query embedding":
                rankings.setdefault(name, {})[qid] = [h.id.value for h in result.results]
        for kind, name in (("fts5", "fts5"), ("hybrid", "fts5+vec hybrid")):
            ms, ranked = peer.run(kind, index)
            times.setdefault(("hand-written", name), []).append(ms)
            rankings.setdefault(name, {})[qid] = ranked
    return {key: p50(ms) for key, ms in times.items()}


def quality(engine, queries, qrels):
    text = {qid: [h.id.value for h in engine.search_text_only(t, limit=100).results] for qid, t in queries}
    hybrid = {qid: [h.id.value for h in engine.search(t).results] for qid, t in queries}
    return {"text-only (limit 100)": mean_ndcg(text, qrels), "hybrid (default limit)": mean_ndcg(hybrid, qrels)}


def mean_ndcg(rankings, qrels):
    scores = [ndcg_at(rankings.get(qid, []), relevant, 10) for qid, relevant in qrels.items()]
    return sum(scores) / len(scores)


def run_json(cmd):
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", default=None)
    parser.add_argument("--model", default=None)
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "korvane-scifact-latency"))
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--peer", default=str(REPO / "build" / "bin" / "bench_scifact_peer"))
    parser.add_argument("--lancedb-python", default="/work/venvs/lancedb/bin/python")
    args = parser.parse_args()
    args.data = args.data or default_data_dir()
    args.model = args.model or str(Path(args.data).parents[1] / "models" / "all-MiniLM-L6-v2")
    corpus, all_queries, qrels = load(args.data)
    queries = [(qid, all_queries[qid]) for qid in sorted(qrels)]
    os.makedirs(args.work, exist_ok=True)
    peer_dir = os.path.join(args.work, "peer")

    with tempfile.TemporaryDirectory() as tmp:
        pin_default_embedder(args.model, tmp)
        engine, db_path = open_engine(args.work, corpus)
        query_file = os.path.join(args.work, "queries.jsonl")
        with open(query_file, "w", encoding="utf-8") as f:
            for qid, text in queries:
                f.write(json.dumps({"qid": qid, "text": text, "vector": list(engine.embed(text))}) + "\n")
        for qid, text in queries:  # warm
            engine.search(text)
            engine.search_text_only(text)

        lancedb = None
        if os.path.exists(args.lancedb_python):
            probe = subprocess.run([args.lancedb_python, "-c", "import lancedb"], capture_output=True)
            lancedb = args.lancedb_python if probe.returncode == 0 else None
        rows, rankings = {}, {}
        peer = Peer([args.peer, db_path, query_file, peer_dir])
        for round_ in range(args.rounds):
            load_avg = os.getloadavg()[0]
            for key, value in interleaved_round(engine, peer, queries, rankings).items():
                rows.setdefault(key, []).append(value)
            if lancedb:
                lance = run_json([lancedb, str(Path(__file__).with_name("scifact_lancedb.py")),
                                  os.path.join(peer_dir, "documents.jsonl"), query_file, os.path.join(args.work, "lance")])
                for name, result in lance.items():
                    rows.setdefault(("LanceDB", name), []).append(result["p50_ms"])
                    rankings["lancedb " + name] = result["rankings"]
            print(f"round {round_ + 1}/{args.rounds} done, load average {load_avg:.1f} -> {os.getloadavg()[0]:.1f}")
        peer.close()
        ndcg = quality(engine, queries, qrels)
        engine.close()

    print(f"\nSciFact, {len(corpus)} documents, {len(queries)} test queries, one client thread; "
          f"median over {args.rounds} rounds of the p50")
    print(f"{'who':14} {'search':26} {'p50 ms':>8}   {'nDCG@10':>7}")
    ndcg_of = {"text-only": ndcg["text-only (limit 100)"], "hybrid (default limit)": ndcg["hybrid (default limit)"]}
    for (who, name), values in rows.items():
        key = name if who != "LanceDB" else "lancedb " + name
        quality_value = ndcg_of.get(name) if who == "engine" else mean_ndcg(rankings.get(key, {}), qrels)
        shown = f"{quality_value:7.4f}" if quality_value is not None else ""
        print(f"{who:14} {name:26} {p50(values):8.2f}   {shown}")
    embed = p50(rows[("engine", "query embedding")])
    hybrid = p50(rows[("engine", "hybrid (default limit)")])
    peer_hybrid = p50(rows[("hand-written", "fts5+vec hybrid")])
    print(f"target: engine hybrid p50 {hybrid:.2f} ms <= hand-written hybrid {peer_hybrid:.2f} ms + engine query "
          f"embedding {embed:.2f} ms = {peer_hybrid + embed:.2f} ms: {'met' if hybrid <= peer_hybrid + embed else 'NOT met'}"
          f"; without the embedding the engine's hybrid takes {hybrid - embed:.2f} ms "
          f"({(hybrid - embed) / peer_hybrid:.2f}x the hand-written hybrid)")
    print(f"nDCG@10 text-only {ndcg['text-only (limit 100)']:.4f}, hybrid {ndcg['hybrid (default limit)']:.4f}")


if __name__ == "__main__":
    main()
