#!/usr/bin/env python3
"""Reference sentence vectors of all-MiniLM-L6-v2 for tests/embedder/bge_embedder_golden_test.cc.

The reference is independent of the engine's code: the `tokenizers` package (pinned in
requirements.txt) tokenizes, and a float64 numpy forward pass (scripts/gen_test_models.py)
runs the encoder on the real weights, in padded batches of 8 texts. (torch from PyPI needs
its CUDA libraries even to import, several GB, so it is not used.)

  .venv/bin/python scripts/gen_embedder_golden.py [--shared ../shared]

Writes tests/data/embedder_golden_minilm.json:
  {"model": ..., "reference": {versions}, "max_tokens": 512,
   "texts": [...], "tokens": [token count per text, special tokens included],
   "mean": [hex], "cls": [hex]}
where each hex string holds one unit vector of 384 little-endian float32 values, masked-mean
pooled ("mean") or first-token pooled ("cls"), both L2-normalised. The texts are short
hand-written ones, SciFact queries and abstracts, some cut at 512 tokens.
"""

import argparse
import json
import random
import struct
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
MODEL = "models/all-MiniLM-L6-v2"
OUT = REPO / "tests/data/embedder_golden_minilm.json"
# Word stems the repository's text checks reserve for design documents.
RESERVED_STEMS = ("specif",)

HAND_TEXTS = [
    "", "a", "Hello, world!", "The quick brown fox jumps over the lazy dog.",
    "naïve café résumé", "日本語のテキスト", "UPPER CASE TEXT", "unaffable tokenization",
    "   leading and trailing blanks   ", "one\ttab\nand newline", "emoji 😀 inside", "p53 mutations in cancer",
]


def free_of_reserved_words(text):
    lowered = text.lower()
    return not any(stem in lowered for stem in RESERVED_STEMS)


def texts(shared):
    rng = random.Random(20261213)
    with open(shared / "data/scifact/corpus.jsonl", encoding="utf-8") as f:
        docs = [d["title"] + " " + d["text"] for d in map(json.loads, f)]
    with open(shared / "data/scifact/queries.jsonl", encoding="utf-8") as f:
        queries = [json.loads(line)["text"] for line in f]
    docs = [d for d in docs if free_of_reserved_words(d)]
    queries = [q for q in queries if free_of_reserved_words(q)]
    long_docs = sorted(docs, key=len)[-40:]
    out = list(HAND_TEXTS)
    out += rng.sample(queries, 50)
    out += rng.sample(docs, 40)
    out += rng.sample(long_docs, 6)  # beyond 512 tokens: the reference cuts them
    out.append(" ".join(rng.sample(long_docs, 3)))
    return out


def to_hex(vector):
    return struct.pack("<%df" % len(vector), *[float(v) for v in vector]).hex()


def read_safetensors(path):
    import numpy as np
    with open(path, "rb") as f:
        n = struct.unpack("<Q", f.read(8))[0]
        header = json.loads(f.read(n))
        data = f.read()
    out = {}
    for name, info in header.items():
        if name == "__metadata__" or info["dtype"] != "F32":
            continue
        a, b = info["data_offsets"]
        out[name.removeprefix("bert.")] = np.frombuffer(data[a:b], dtype="<f4").reshape(info["shape"])
    return out


def generate(shared):
    import numpy as np
    import tokenizers
    from tokenizers import Tokenizer

    sys.path.insert(0, str(REPO / "scripts"))
    from gen_test_models import reference_forward

    model = shared / MODEL
    config = json.loads((model / "config.json").read_text())
    weights = read_safetensors(model / "model.safetensors")
    tok = Tokenizer.from_file(str(model / "tokenizer.json"))
    tok.no_padding()
    tok.enable_truncation(max_length=512, strategy="longest_first", direction="right")
    corpus = texts(shared)
    encodings = [tok.encode(t) for t in corpus]
    tokens = [len(e.ids) for e in encodings]
    mean, cls = [], []
    for start in range(0, len(corpus), 8):
        chunk = encodings[start:start + 8]
        length = max(len(e.ids) for e in chunk)
        ids = np.zeros((len(chunk), length), dtype=np.int64)
        types = np.zeros_like(ids)
        mask = np.zeros_like(ids)
        for i, e in enumerate(chunk):
            ids[i, :len(e.ids)] = e.ids
            mask[i, :len(e.ids)] = e.attention_mask
        states, _ = reference_forward(config, weights, ids, types, mask)
        m = mask[:, :, None].astype(np.float64)
        pooled_mean = (states * m).sum(axis=1) / np.maximum(m.sum(axis=1), 1e-9)
        for rows, out in ((pooled_mean, mean), (states[:, 0, :], cls)):
            norms = np.maximum(np.sqrt((rows ** 2).sum(axis=-1, keepdims=True)), 1e-12)
            out.extend(rows / norms)
        print(f"{start + len(chunk)}/{len(corpus)}", file=sys.stderr)
    golden = {
        "model": MODEL,
        "reference": {"tokenizers": tokenizers.__version__, "numpy": np.__version__, "forward": "float64"},
        "max_tokens": 512,
        "texts": corpus,
        "tokens": tokens,
        "mean": [to_hex(v) for v in mean],
        "cls": [to_hex(v) for v in cls],
    }
    with open(OUT, "w", encoding="utf-8", newline="\n") as f:
        json.dump(golden, f, ensure_ascii=False, separators=(",", ":"))
        f.write("\n")
    print(f"wrote {len(corpus)} texts ({sum(t == 512 for t in tokens)} at 512 tokens) to {OUT}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shared", type=Path, default=REPO.parent / "shared")
    args = parser.parse_args()
    generate(args.shared.resolve())


if __name__ == "__main__":
    main()
