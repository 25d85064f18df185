#!/usr/bin/env python3
"""Random-weight BERT models in the real file formats, with reference outputs.

Writes, per model directory, "config.json", "model.safetensors" (F32) and
"reference.json": fixed input batches and the outputs of an independent numpy forward
pass in float64 (the last hidden states, the first-token and masked-mean sentence
vectors normalised to unit length, and, for the cross-encoder, the pooler output and
the classifier logits). The reference follows the usual BERT implementation: position
ids are column indices and masked keys get a large negative score.

  gen_test_models.py fixtures OUT   tiny models for the unit tests (a few hundred KB):
                                    OUT/embedder      bge-style: no "bert." prefix, pooler kept
                                    OUT/cross_encoder "bert." prefix, pooler, 1-logit classifier
                                    plus F16 and BF16 copies of the embedder's weights
                                    for the reader tests
  gen_test_models.py full OUT       the full shapes: OUT/bge-small (12 layers, hidden 384)
                                    and OUT/tinybert-cross-encoder (2 layers, hidden 128)

Everything is seeded, so a run reproduces the same files byte for byte.
"""

import argparse
import json
import math
import os
import struct
import sys

import numpy as np

SQRT_HALF = 1.0 / math.sqrt(2.0)
_erf = np.vectorize(math.erf, otypes=[np.float64])

# --------------------------------------------------------------------------- models

TINY_EMBEDDER = dict(vocab_size=64, hidden_size=32, num_hidden_layers=2, num_attention_heads=4,
                     intermediate_size=64, max_position_embeddings=160, type_vocab_size=2)
TINY_CROSS_ENCODER = dict(vocab_size=64, hidden_size=16, num_hidden_layers=2, num_attention_heads=2,
                          intermediate_size=32, max_position_embeddings=40, type_vocab_size=2)
BGE_SMALL = dict(vocab_size=30522, hidden_size=384, num_hidden_layers=12, num_attention_heads=12,
                 intermediate_size=1536, max_position_embeddings=512, type_vocab_size=2)
TINYBERT_CROSS_ENCODER = dict(vocab_size=30522, hidden_size=128, num_hidden_layers=2, num_attention_heads=2,
                              intermediate_size=512, max_position_embeddings=512, type_vocab_size=2)


def make_config(sizes, classifier):
    config = {
        "architectures": ["BertForSequenceClassification" if classifier else "BertModel"],
        "attention_probs_dropout_prob": 0.1,
        "hidden_act": "gelu",
        "hidden_dropout_prob": 0.1,
        "initializer_range": 0.02,
        "layer_norm_eps": 1e-12,
        "model_type": "bert",
        "pad_token_id": 0,
        "position_embedding_type": "absolute",
        "torch_dtype": "float32",
        "use_cache": True,
    }
    config.update(sizes)
    if classifier:
        config["id2label"] = {"0": "LABEL_0"}
        config["label2id"] = {"LABEL_0": 0}
    return config


def make_weights(sizes, classifier, seed):
    """Weights scaled so activations stay near unit size and attention is far from uniform."""
    rng = np.random.default_rng(seed)
    h, inter = sizes["hidden_size"], sizes["intermediate_size"]

    def normal(shape, scale):
        return (rng.standard_normal(shape) * scale).astype(np.float32)

    def linear(prefix, n_in, n_out, scale=1.0):
        w[prefix + ".weight"] = normal((n_out, n_in), scale / math.sqrt(n_in))
        w[prefix + ".bias"] = normal((n_out,), 0.1)

    def norm(prefix):
        w[prefix + ".weight"] = (1.0 + normal((h,), 0.1)).astype(np.float32)
        w[prefix + ".bias"] = normal((h,), 0.1)

    w = {}
    w["embeddings.word_embeddings.weight"] = normal((sizes["vocab_size"], h), 1.0)
    w["embeddings.position_embeddings.weight"] = normal((sizes["max_position_embeddings"], h), 0.5)
    w["embeddings.token_type_embeddings.weight"] = normal((sizes["type_vocab_size"], h), 0.5)
    norm("embeddings.LayerNorm")
    for i in range(sizes["num_hidden_layers"]):
        p = f"encoder.layer.{i}."
        for part in ("query", "key", "value"):
            linear(p + "attention.self." + part, h, h, scale=2.0 if part != "value" else 1.0)
        linear(p + "attention.output.dense", h, h)
        norm(p + "attention.output.LayerNorm")
        linear(p + "intermediate.dense", h, inter, scale=1.5)
        linear(p + "output.dense", inter, h)
        norm(p + "output.LayerNorm")
    linear("pooler.dense", h, h)
    if classifier:
        linear("classifier", h, 1)
    return w


# ----------------------------------------------------------------------- safetensors

def to_bf16_bits(values):
    """float32 -> bfloat16 bit patterns, rounded to nearest even (NaN kept quiet)."""
    bits = values.astype(np.float32).view(np.uint32).astype(np.uint64)
    rounded = ((bits + 0x7FFF + ((bits >> 16) & 1)) >> 16).astype(np.uint16)
    nan = np.isnan(values)
    rounded[nan] = ((bits[nan] >> 16) | 0x40).astype(np.uint16)
    return rounded


def write_safetensors(path, tensors, dtype="F32", metadata=None):
    """tensors: name -> float32 array. dtype F32, F16 or BF16 for all of them."""
    header = {}
    if metadata:
        header["__metadata__"] = metadata
    blobs = []
    offset = 0
    for name in sorted(tensors):
        array = np.ascontiguousarray(tensors[name], dtype=np.float32)
        if dtype == "F32":
            blob = array.astype("<f4").tobytes()
        elif dtype == "F16":
            blob = array.astype("<f2").tobytes()
        elif dtype == "BF16":
            blob = to_bf16_bits(array).astype("<u2").tobytes()
        else:
            raise ValueError(dtype)
        header[name] = {"dtype": dtype, "shape": list(array.shape), "data_offsets": [offset, offset + len(blob)]}
        blobs.append(blob)
        offset += len(blob)
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(struct.pack("<Q", len(text)))
        f.write(text)
        for blob in blobs:
            f.write(blob)
    os.replace(tmp, path)


# ------------------------------------------------------------------ numpy reference

def layer_norm(x, gamma, beta, eps):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * gamma + beta


def gelu(x):
    return 0.5 * x * (1.0 + _erf(x * SQRT_HALF))


def reference_forward(config, w, ids, types, mask):
    """The last hidden states [B, L, H] in float64, padded positions included."""
    g = {k: v.astype(np.float64) for k, v in w.items()}
    b_size, length = ids.shape
    h = config["hidden_size"]
    heads = config["num_attention_heads"]
    d = h // heads
    eps = config["layer_norm_eps"]
    positions = np.arange(length)
    x = (g["embeddings.word_embeddings.weight"][ids] + g["embeddings.position_embeddings.weight"][positions][None]
         + g["embeddings.token_type_embeddings.weight"][types])
    x = layer_norm(x, g["embeddings.LayerNorm.weight"], g["embeddings.LayerNorm.bias"], eps)
    additive = (1.0 - mask[:, None, None, :].astype(np.float64)) * -1e9

    def lin(t, name):
        return t @ g[name + ".weight"].T + g[name + ".bias"]

    for i in range(config["num_hidden_layers"]):
        p = f"encoder.layer.{i}."

        def split(t):
            return t.reshape(b_size, length, heads, d).transpose(0, 2, 1, 3)

        q = split(lin(x, p + "attention.self.query"))
        k = split(lin(x, p + "attention.self.key"))
        v = split(lin(x, p + "attention.self.value"))
        scores = q @ k.transpose(0, 1, 3, 2) / math.sqrt(d) + additive
        scores -= scores.max(axis=-1, keepdims=True)
        probs = np.exp(scores)
        probs /= probs.sum(axis=-1, keepdims=True)
        context = (probs @ v).transpose(0, 2, 1, 3).reshape(b_size, length, h)
        x = layer_norm(lin(context, p + "attention.output.dense") + x,
                       g[p + "attention.output.LayerNorm.weight"], g[p + "attention.output.LayerNorm.bias"], eps)
        inner = gelu(lin(x, p + "intermediate.dense"))
        x = layer_norm(lin(inner, p + "output.dense") + x,
                       g[p + "output.LayerNorm.weight"], g[p + "output.LayerNorm.bias"], eps)
    return x, g


def rounded(array):
    """Values to 9 significant digits: far below the tolerance of any comparison, half the text."""
    return [float("%.9g" % v) for v in np.asarray(array).reshape(-1)]


def normalise(rows):
    norms = np.maximum(np.sqrt((rows ** 2).sum(axis=-1, keepdims=True)), 1e-12)
    return rows / norms


def reference_outputs(config, w, batch, classifier):
    ids = np.array(batch["input_ids"]).reshape(batch["batch_size"], batch["sequence_length"])
    types = np.array(batch["token_type_ids"]).reshape(ids.shape)
    mask = np.array(batch["attention_mask"]).reshape(ids.shape)
    states, g = reference_forward(config, w, ids, types, mask)
    m = mask[:, :, None].astype(np.float64)
    mean = (states * m).sum(axis=1) / np.maximum(m.sum(axis=1), 1e-9)
    out = {
        "last_hidden_state": rounded(states),
        "first_token_normalized": rounded(normalise(states[:, 0, :])),
        "mean_normalized": rounded(normalise(mean)),
    }
    pooled = np.tanh(states[:, 0, :] @ g["pooler.dense.weight"].T + g["pooler.dense.bias"])
    out["pooler_output"] = rounded(pooled)
    if classifier:
        logits = pooled @ g["classifier.weight"].T + g["classifier.bias"]
        out["logits"] = rounded(logits)
    return out


# ------------------------------------------------------------------------- batches

def make_batch(rows, length, rng, vocab, pair):
    """rows: list of (start, count): unmasked positions [start, start + count) of each row."""
    ids, types, mask = [], [], []
    for start, count in rows:
        row_ids = [0] * length
        row_types = [0] * length
        row_mask = [0] * length
        for t in range(start, start + count):
            row_ids[t] = int(rng.integers(1, vocab))
            row_mask[t] = 1
            if pair and t - start >= count // 2:
                row_types[t] = 1
        ids += row_ids
        types += row_types
        mask += row_mask
    return {"batch_size": len(rows), "sequence_length": length, "input_ids": ids, "token_type_ids": types,
            "attention_mask": mask}


def write_model(directory, sizes, classifier, seed, batches, prefix=""):
    os.makedirs(directory, exist_ok=True)
    config = make_config(sizes, classifier)
    weights = make_weights(sizes, classifier, seed)
    with open(os.path.join(directory, "config.json"), "w") as f:
        json.dump(config, f, indent=2, sort_keys=True)
        f.write("\n")
    stored = {(prefix + k if not k.startswith("classifier") else k): v for k, v in weights.items()}
    write_safetensors(os.path.join(directory, "model.safetensors"), stored, metadata={"format": "pt"})
    reference = {"batches": []}
    for batch in batches:
        entry = {"inputs": batch}
        entry.update(reference_outputs(config, weights, batch, classifier))
        reference["batches"].append(entry)
    with open(os.path.join(directory, "reference.json"), "w") as f:
        json.dump(reference, f)
    return weights


def fixtures(out):
    rng = np.random.default_rng(7)
    embedder_batches = [
        # full, right-padded, a single token, left-padded (position ids stay column indices)
        make_batch([(0, 9), (0, 5), (0, 1), (3, 6)], 9, rng, TINY_EMBEDDER["vocab_size"], pair=False),
        make_batch([(0, 4)], 4, rng, TINY_EMBEDDER["vocab_size"], pair=False),
        # more than 128 positions: the queries of one head are split into blocks
        make_batch([(0, 150), (0, 60)], 150, rng, TINY_EMBEDDER["vocab_size"], pair=True),
    ]
    cross_batches = [
        make_batch([(0, 12), (0, 7), (0, 3)], 12, rng, TINY_CROSS_ENCODER["vocab_size"], pair=True),
        make_batch([(0, 6)], 6, rng, TINY_CROSS_ENCODER["vocab_size"], pair=True),
    ]
    embedder_dir = os.path.join(out, "embedder")
    weights = write_model(embedder_dir, TINY_EMBEDDER, False, 11, embedder_batches)
    write_safetensors(os.path.join(embedder_dir, "model_f16.safetensors"), weights, "F16")
    write_safetensors(os.path.join(embedder_dir, "model_bf16.safetensors"), weights, "BF16")
    write_model(os.path.join(out, "cross_encoder"), TINY_CROSS_ENCODER, True, 13, cross_batches, prefix="bert.")


def full(out):
    rng = np.random.default_rng(17)
    bge_batches = [make_batch([(0, 128), (0, 77), (0, 9)], 128, rng, BGE_SMALL["vocab_size"], pair=False)]
    cross_batches = [make_batch([(0, 256), (0, 140)], 256, rng, TINYBERT_CROSS_ENCODER["vocab_size"], pair=True)]
    write_model(os.path.join(out, "bge-small"), BGE_SMALL, False, 21, bge_batches)
    write_model(os.path.join(out, "tinybert-cross-encoder"), TINYBERT_CROSS_ENCODER, True, 23, cross_batches,
                prefix="bert.")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("kind", choices=["fixtures", "full"])
    parser.add_argument("out")
    args = parser.parse_args()
    (fixtures if args.kind == "fixtures" else full)(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
