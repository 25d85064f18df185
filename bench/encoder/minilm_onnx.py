"""A BERT encoder as an ONNX graph built from a safetensors file, for onnxruntime: the
same weights the engine's encoder reads, with no exporter in between.

  build_onnx(model_dir, out_path)  -> writes out_path; inputs input_ids [1, n] int64,
                                      output last_hidden_state [1, n, hidden] float32
  build_onnx(..., batched=True)     -> the same over [b, n] input ids

Sequences without padding (the single-text path, or equal-length texts): no attention mask.
"""

import json
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def read_safetensors(path):
    raw = Path(path).read_bytes()
    size = int.from_bytes(raw[:8], "little")
    header = json.loads(raw[8:8 + size])
    base = 8 + size
    out = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        begin, end = info["data_offsets"]
        dtype = {"F32": np.float32, "F16": np.float16}.get(info["dtype"])
        if dtype is None:  # integer buffers such as position ids
            continue
        out[name] = np.frombuffer(raw[base + begin:base + end], dtype=dtype).reshape(info["shape"]).astype(np.float32)
    return out


def build_onnx(model_dir, out_path, batched=False):
    model_dir = Path(model_dir)
    config = json.loads((model_dir / "config.json").read_text())
    weights = read_safetensors(model_dir / "model.safetensors")
    prefix = "bert." if "bert.embeddings.word_embeddings.weight" in weights else ""
    w = lambda name: weights[prefix + name]  # noqa: E731
    hidden, heads = config["hidden_size"], config["num_attention_heads"]
    head_size = hidden // heads
    eps = config.get("layer_norm_eps", 1e-12)
    inits, nodes = [], []

    def const(name, value):
        inits.append(numpy_helper.from_array(np.asarray(value), name))
        return name

    def node(op, inputs, output, **attrs):
        nodes.append(helper.make_node(op, inputs, [output], **attrs))
        return output

    def linear(x, name, out):
        weight = const(name + ".wT", w(name + ".weight").T.copy())
        bias = const(name + ".b", w(name + ".bias"))
        return node("Add", [node("MatMul", [x, weight], out + ".mm"), bias], out)

    def norm(x, name, out):
        return node("LayerNormalization", [x, const(name + ".g", w(name + ".weight")), const(name + ".beta", w(name + ".bias"))],
                    out, axis=-1, epsilon=eps)

    word = node("Gather", [const("word", w("embeddings.word_embeddings.weight")), "input_ids"], "e.word")
    length = node("Gather", [node("Shape", ["input_ids"], "e.shape"), const("one", np.array(1, dtype=np.int64))], "e.n")
    positions = node("Range", [const("zero", np.array(0, dtype=np.int64)), length, const("step", np.array(1, dtype=np.int64))],
                     "e.positions")
    position = node("Gather", [const("pos", w("embeddings.position_embeddings.weight")), positions], "e.pos")
    token_type = const("type0", w("embeddings.token_type_embeddings.weight")[0])
    summed = node("Add", [node("Add", [word, position], "e.wp"), token_type], "e.sum")
    x = norm(summed, "embeddings.LayerNorm", "e.out")
    split_shape = const("split_shape", np.array([0, -1, heads, head_size], dtype=np.int64))
    merge_shape = const("merge_shape", np.array([0, -1, hidden], dtype=np.int64))
    scale = const("scale", np.array(1.0 / np.sqrt(head_size), dtype=np.float32))
    for i in range(config["num_hidden_layers"]):
        p = f"encoder.layer.{i}."
        t = f"l{i}."

        def split(name, perm):
            projected = linear(x, p + "attention.self." + name, t + name)
            return node("Transpose", [node("Reshape", [projected, split_shape], t + name + ".r")], t + name + ".t", perm=perm)

        q, k, v = split("query", [0, 2, 1, 3]), split("key", [0, 2, 3, 1]), split("value", [0, 2, 1, 3])
        scores = node("Mul", [node("MatMul", [q, k], t + "qk"), scale], t + "scores")
        probs = node("Softmax", [scores], t + "probs", axis=-1)
        context = node("Transpose", [node("MatMul", [probs, v], t + "ctx")], t + "ctx.t", perm=[0, 2, 1, 3])
        context = node("Reshape", [context, merge_shape], t + "ctx.m")
        attended = linear(context, p + "attention.output.dense", t + "ao")
        x = norm(node("Add", [attended, x], t + "res1"), p + "attention.output.LayerNorm", t + "n1")
        inner = linear(x, p + "intermediate.dense", t + "up")
        gelu = node("Mul", [node("Mul", [inner, node("Add", [node("Erf", [node("Div", [inner, const(t + "sqrt2", np.array(np.sqrt(2.0), dtype=np.float32))], t + "d")], t + "erf"),
                                                          const(t + "one", np.array(1.0, dtype=np.float32))], t + "e1")], t + "ge"),
                            const(t + "half", np.array(0.5, dtype=np.float32))], t + "gelu")
        down = linear(gelu, p + "output.dense", t + "down")
        x = norm(node("Add", [down, x], t + "res2"), p + "output.LayerNorm", t + "n2" if i + 1 < config["num_hidden_layers"] else "last_hidden_state")
    batch = "b" if batched else 1
    graph = helper.make_graph(nodes, "bert", [helper.make_tensor_value_info("input_ids", TensorProto.INT64, [batch, "n"])],
                              [helper.make_tensor_value_info("last_hidden_state", TensorProto.FLOAT, [batch, "n", hidden])],
                              inits)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)])
    model.ir_version = 8
    onnx.save(model, out_path)
