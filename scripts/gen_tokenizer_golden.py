#!/usr/bin/env python3
"""Regenerates the reference tokenizations that tests/platform/tokenizer_golden_test.cc checks.

Runs the `tokenizers` package (pinned in requirements.txt, works offline) over the default
embedder's tokenizer.json and writes:

  tests/data/tokenizer_golden.jsonl      one JSON object per line:
      {"kind": "meta", ...}                         what produced the file
      {"kind": "config", "name": N, "patch": P}     a variant of the tokenizer file: P is a JSON
                                                    merge patch (RFC 7396) applied to the real file
      {"kind": "encode", "config": N, "text": T, ["pair": U,] ["add_special_tokens": false,]
       "ids": [...], "type_ids": [...], "attention_mask": [...]}   or "error": message
      {"kind": "batch", "config": N, "inputs": [T or [T, U], ...], "encodings": [{...}, ...]}
  tests/data/tokenizer_golden_minilm.jsonl   the same for all-MiniLM-L6-v2's tokenizer.json
  tests/data/tokenizer_codepoints.txt    what the normalizer and the pre-tokenizer do with every
                                         code point, one rule a line (see the header it writes)
  platform/tokenizer/unicode_tables.cc   the character classes and the lowercase mapping of the
                                         tokenizer, as the reference sees them (it reads several
                                         Unicode versions at once, none of them utf8proc's)

Usage: .venv/bin/python scripts/gen_tokenizer_golden.py [--shared ../shared]
"""

import argparse
import copy
import hashlib
import json
import random
import sys
from pathlib import Path

import tokenizers
from tokenizers import Tokenizer
from tokenizers.normalizers import BertNormalizer
from tokenizers.pre_tokenizers import BertPreTokenizer

REPO = Path(__file__).resolve().parent.parent
MODEL_FILE = "models/bge-small-en-v1.5/tokenizer.json"


def merge_patch(target, patch):
    if not isinstance(patch, dict):
        return copy.deepcopy(patch)
    result = copy.deepcopy(target) if isinstance(target, dict) else {}
    for key, value in patch.items():
        if value is None:
            result.pop(key, None)
        else:
            result[key] = merge_patch(result.get(key), value)
    return result


def trunc(max_length, strategy="LongestFirst", direction="Right", stride=0):
    return {"truncation": {"direction": direction, "max_length": max_length, "strategy": strategy,
                           "stride": stride}}


def pad(strategy="BatchLongest", direction="Right", multiple=None, pad_id=0, pad_type_id=0,
        pad_token="[PAD]"):
    return {"padding": {"strategy": strategy, "direction": direction, "pad_to_multiple_of": multiple,
                        "pad_id": pad_id, "pad_type_id": pad_type_id, "pad_token": pad_token}}


def special(content, id_, **flags):
    token = {"id": id_, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
             "normalized": False, "special": True}
    token.update(flags)
    return token


BERT_ADDED = [special("[PAD]", 0), special("[UNK]", 100), special("[CLS]", 101),
              special("[SEP]", 102), special("[MASK]", 103)]


def bert_norm(clean=True, chinese=True, strip=None, lower=True):
    # A merge patch cannot set a member to null, so the whole normalizer is written out; a missing
    # "strip_accents" means the same as null.
    norm = {"type": "BertNormalizer", "clean_text": clean, "handle_chinese_chars": chinese,
            "lowercase": lower}
    if strip is not None:
        norm["strip_accents"] = strip
    return {"normalizer": norm}


def template(single, pair, specials):
    return {"post_processor": {
        "type": "TemplateProcessing", "single": single, "pair": pair,
        "special_tokens": {name: {"id": name, "ids": ids, "tokens": [name] * len(ids)}
                           for name, ids in specials.items()}}}


def seq(name, type_id):
    return {"Sequence": {"id": name, "type_id": type_id}}


def special_piece(name, type_id):
    return {"SpecialToken": {"id": name, "type_id": type_id}}


# Variants of the real file. Every option the loader reads appears in at least one of them.
CONFIGS = {
    "base": {},
    "models": trunc(512),
    "trunc_longest_16": trunc(16),
    "trunc_longest_left_16": trunc(16, direction="Left", stride=3),
    "trunc_only_first_12": trunc(12, strategy="OnlyFirst"),
    "trunc_only_second_12": trunc(12, strategy="OnlySecond", direction="Left"),
    "trunc_exact_special": trunc(3),
    "pad_longest": pad(),
    "pad_fixed_left": {**pad(strategy={"Fixed": 24}, direction="Left", pad_id=103, pad_type_id=1,
                             pad_token="[MASK]")},
    "pad_multiple_8": {**pad(multiple=8), **trunc(30)},
    "pad_fixed_multiple": {**pad(strategy={"Fixed": 10}, multiple=4), **trunc(20, direction="Left")},
    "no_lowercase": bert_norm(lower=False),
    "strip_no_lowercase": bert_norm(strip=True, lower=False),
    "lowercase_no_strip": bert_norm(strip=False, lower=True),
    "no_clean": bert_norm(clean=False),
    "no_chinese": bert_norm(chinese=False),
    "no_normalizer": {"normalizer": None},
    "no_pre_tokenizer": {"pre_tokenizer": None},
    "short_words": {"model": {"max_input_chars_per_word": 6}},
    "other_unk": {"model": {"unk_token": "[MASK]"}},
    "other_prefix": {"model": {"continuing_subword_prefix": "#"}},
    "bert_processing": {"post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 102],
                                           "cls": ["[CLS]", 101]}},
    "no_post_processor": {"post_processor": None},
    "odd_template": {**template(
        [special_piece("[CLS]", 1), seq("A", 0), special_piece("[SEP]", 1), special_piece("[DOUBLE]", 0)],
        [seq("A", 0), special_piece("[SEP]", 0), seq("B", 1), special_piece("[DOUBLE]", 1)],
        {"[CLS]": [101], "[SEP]": [102], "[DOUBLE]": [103, 100]}), **trunc(14)},
    "added_tokens": {"added_tokens": BERT_ADDED + [
        special("<eot>", 30522, lstrip=True, rstrip=True),
        special("<eos>", 30523, rstrip=True),
        special("[bos]", 30524, lstrip=True, normalized=True),
        special("yolo", 30525, single_word=True, normalized=True, special=False),
        special("Ünïcode", 30526, normalized=True, special=False),
        special("new york", 30527, normalized=False, special=False),
        special("new", 30528, normalized=True, special=False),
        special("ab", 30529, single_word=True, normalized=False, special=False),
        special("<late>", 31000),  # the file's id is not the one the token gets
        special("yolo", 30525, single_word=True, normalized=True, special=False),  # a repeat
    ]},
}

# Hand-picked texts: each names a behaviour worth pinning.
HAND_TEXTS = [
    "", " ", "   \t\n  ", "\n", "a", "A", "Hello, world!", "hello world", "HELLO WORLD",
    "The quick brown fox jumps over the lazy dog.",
    "unaffable", "UNAFFABLE", "tokenization tokenizer tokenizers", "antidisestablishmentarianism",
    "naïve café résumé coöperate façade jalapeño", "ÀÁÂÃÄÅàáâãäå ÈÉÊË ÌÍÎÏ ÒÓÔÕÖ ÙÚÛÜ Ñ Ç ß ẞ",
    "İstanbul ıi İI", "Straße STRASSE ſ", "ΣΊΣΥΦΟΣ Σίσυφος ΟΔΥΣΣΕΥΣ", "Ǆ ǅ ǆ ǈ ǉ",
    "ﬁ ﬂ ﬀ ﬃ Ⅻ ⅻ ① ² ½", "Ｆｕｌｌｗｉｄｔｈ　ｔｅｘｔ！", "𝐀𝐁𝐂 𝕬𝕭 𝒜",
    "e\u0301 e\u0300\u0323 a\u0308\u0304 \u0301\u0301\u0301", "\u1e9b\u0323 \u0344 \u0f73 \u0958",
    "ᄀ 한국어 텍스트 안녕하세요", "日本語のテキスト、カタカナ。", "中文文本，标点符号。", "這是繁體中文",
    "𠀀𠀁 𪜀 𫝀 𫠠 𬺰 丽", "混合 mixed 文本 text", "한글과 English",
    "Привет, мир! ПРИВЕТ", "Γειά σου Κόσμε", "مرحبا بالعالم", "שלום עולם", "नमस्ते दुनिया",
    "สวัสดีชาวโลก", "ሰላም ዓለም", "Ꭰ Ꮳ ꭰ", "Ა Ბ ა", "Ⓐ ⓐ", "Ω Ω K Å",
    "😀 😃 emoji 🎉🎉🎉", "👍🏽 👨\u200d👩\u200d👧\u200d👦 🏳️\u200d🌈", "❤️ ✨ ☃ ★",
    "a\u200bb c\u200cd e\u200df \ufefffoo", "zero\u200b\u200b\u200bwidth",
    "ctrl\x00\x01\x07\x1b\x7fchars", "tab\tnew\nline\rret\x0bvt\x0cff", "\x1c\x1d\x1e\x1f sep",
    "nel\x85next", "nbsp\u00a0here", "ideographic\u3000space", "line\u2028sep\u2029para",
    "en\u2002em\u2003thin\u2009hair\u200anarrow\u202fmath\u205fogham\u1680end",
    "replacement \ufffd char", "private \ue000\uf8ff use \U000f0000", "unassigned \U000e0001 \u0378 \U0002fffe",
    "tag \U000e0041\U000e0042", "noncharacter \ufdd0 \uffff", "bidi \u202e override \u2066",
    "soft\u00adhyphen", "word\u2060joiner", "mongolian\u180evowel", "combining grapheme \u034f joiner",
    "!!!???...,,,;;;", "((([[[{{{}}}]]])))", "a.b.c", "e-mail: someone@example.com",
    "http://www.example.com/path?query=1&x=2#frag", "$100 + 20% = €120 ^_^ `code` | ~tilde~ <tag>",
    "¿Qué? ¡Sí! «quotes» „low“ “smart” ‘single’ — dash – en ‐ hyph …", "§ ¶ † ‡ • ‰ ′ ″ ※ ‽",
    "© ® ™ ° ± × ÷ µ ¢ £ ¥ ₹ ₿", "←↑→↓ ∀∂∃∅∇∈ ≤≥≠≈ ∞", "Pc: a_b ‿ ⁀ ＿", "٪ ، ؛ ؟ ۔ ।॥ ‰ ՚ ։ ፡",
    "〈〉《》「」『』【】〔〕 〜 ・ 。、", "0123456789 ٠١٢٣ ०१२ 1,234,567.89 3.14159 1e-10",
    "COVID-19 SARS-CoV-2 IL-6 TNF-α β-catenin p53 BRCA1/2 mRNA", "H2O CO2 NaCl C6H12O6 pH 7.4",
    "x" * 99, "x" * 100, "x" * 101, "y" * 150, "ab" * 60 + " short",
    "pneumonoultramicroscopicsilicovolcanoconiosis" * 3,
    "é" * 100, "é" * 101, "日" * 120, "a" + "\u0301" * 120, "word " * 600,
    "[CLS] [SEP] [PAD] [MASK] [UNK]", "[cls] [Sep] [ MASK ]", "text[MASK]text", "[[MASK]]",
    "[MASK][MASK][MASK]", "x[CLS]", "[UNK]unknown", "[SEP", "MASK]",
    "<eot> a <eot>b c<eot> d  <eot>  e", "<eos>   tail", "a [bos] b [BOS] c", "yolo Yolo yolo! myyolo yolos",
    "ÜNÏCODE unicode Ünïcode", "new york New York newyork", "ab abc cab ab! (ab)", "new new york", "<late> late <late>",
]

RANDOM_ALPHABET = (
    list("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") * 3
    + list(" " * 30) + list("\t\n\r")
    + list(".,;:!?'\"()[]{}<>-_/\\@#$%^&*+=|~`")
    + list("éèêëàâäçñöüåøæœßÉÀÇÑÖÜÅØÆŒ") + ["e\u0301", "a\u0308", "\u0327", "\u0300"]
    + list("日本語中文字漢字한국어カタナひらがな") + list("ПриветΣσςΩαβγ")
    + list("مرحباשלוםनमस्तेสวัสดี")
    + ["😀", "🎉", "👍🏽", "\u200d", "\u200b", "\ufeff", "\u00a0", "\u3000", "\u2028", "\x00", "\x07",
       "\x7f", "\x85", "\ufffd", "\ue000", "\U000e0001", "İ", "ẞ", "ǅ", "ﬁ", "Ⅻ", "ａ", "𝐀", "𠀀",
       "[MASK]", "[CLS]", "<eot>", "yolo", "new york", "ab"]
)


def random_texts(rng, count):
    out = []
    for _ in range(count):
        n = rng.choice([1, 3, 8, 20, 60, 200])
        out.append("".join(rng.choice(RANDOM_ALPHABET) for _ in range(n)))
    return out


def vocab_texts(rng, vocab, count):
    """Sentences of real vocabulary pieces, glued and re-cased, so WordPiece splits them."""
    words = [w for w in vocab if w.isalpha() and not w.startswith("[")]
    pieces = [w[2:] for w in vocab if w.startswith("##") and w[2:].isalpha()]
    out = []
    for _ in range(count):
        parts = []
        for _ in range(rng.randint(1, 12)):
            word = rng.choice(words) + "".join(rng.choice(pieces) for _ in range(rng.randint(0, 3)))
            if rng.random() < 0.2:
                word = word.upper()
            elif rng.random() < 0.2:
                word = word.capitalize()
            parts.append(word)
        out.append(" ".join(parts))
    return out


# Word stems the repository's text checks reserve for design documents; texts holding
# them stay out of the committed test data.
RESERVED_STEMS = ("specif",)


def free_of_reserved_words(text):
    lowered = text.lower()
    return not any(stem in lowered for stem in RESERVED_STEMS)


def corpus_texts(shared, rng):
    corpus, queries = [], []
    with open(shared / "data/scifact/corpus.jsonl", encoding="utf-8") as f:
        docs = [d for d in map(json.loads, f) if free_of_reserved_words(d["title"] + " " + d["text"])]
    with open(shared / "data/scifact/queries.jsonl", encoding="utf-8") as f:
        queries = [t for t in (json.loads(line)["text"] for line in f) if free_of_reserved_words(t)]
    # Documents with the most non-ASCII characters first: they exercise the normalizer most.
    docs.sort(key=lambda d: -sum(ord(c) > 127 for c in d["text"]))
    for doc in docs[:25] + rng.sample(docs[25:], 25):
        corpus.append(doc["title"] + " " + doc["text"])
    return corpus, rng.sample(queries, 80)


def encoding_json(enc):
    return {"ids": enc.ids, "type_ids": enc.type_ids, "attention_mask": enc.attention_mask}


class Writer:
    def __init__(self, base_json, configs=None):
        self.base = base_json
        self.configs = CONFIGS if configs is None else configs
        self.tokenizers = {}
        self.lines = []

    def config(self, name):
        if name not in self.tokenizers:
            patched = merge_patch(self.base, self.configs[name])
            self.tokenizers[name] = Tokenizer.from_str(json.dumps(patched))
            self.lines.append({"kind": "config", "name": name, "patch": self.configs[name]})
        return self.tokenizers[name]

    def encode(self, config, text, pair=None, add_special_tokens=True):
        tok = self.config(config)
        case = {"kind": "encode", "config": config, "text": text}
        if pair is not None:
            case["pair"] = pair
        if not add_special_tokens:
            case["add_special_tokens"] = False
        try:
            enc = tok.encode(text, pair, add_special_tokens=add_special_tokens)
            case.update(encoding_json(enc))
        except BaseException as err:  # the reference refuses (or panics): record its message
            case["error"] = str(err)
        self.lines.append(case)

    def batch(self, config, inputs):
        tok = self.config(config)
        encs = tok.encode_batch([tuple(i) if isinstance(i, list) else i for i in inputs])
        self.lines.append({"kind": "batch", "config": config, "inputs": inputs,
                           "encodings": [encoding_json(e) for e in encs]})


def write_golden(shared, out_path):
    src = shared / MODEL_FILE
    raw = src.read_bytes()
    base = json.loads(raw)
    rng = random.Random(20240611)
    vocab = sorted(base["model"]["vocab"])
    corpus, queries = corpus_texts(shared, rng)
    long_doc = " ".join(corpus[25:29])  # far beyond 512 tokens
    w = Writer(base)
    w.lines.append({"kind": "meta", "tokenizers": tokenizers.__version__, "file": MODEL_FILE,
                    "sha256": hashlib.sha256(raw).hexdigest()})

    singles = HAND_TEXTS + random_texts(rng, 120) + vocab_texts(rng, vocab, 60) + queries[:60] + corpus
    for text in singles:
        w.encode("base", text)
    for text in corpus[:20] + [long_doc, "word " * 600, HAND_TEXTS[0]]:
        w.encode("models", text)

    pairs = [(queries[i], corpus[i]) for i in range(30)] + [
        ("", ""), ("a", ""), ("", "b"), ("what is p53?", long_doc), (long_doc, "short"),
        (long_doc, long_doc), ("naïve query", "日本語 passage [MASK]"), ("x" * 200, "y" * 200)]
    rng_pairs = list(zip(random_texts(rng, 20), random_texts(rng, 20)))
    for a, b in pairs + rng_pairs:
        w.encode("base", a, b)
    for a, b in pairs[:8] + pairs[30:] + rng_pairs[:6]:
        w.encode("models", a, b)
    w.encode("base", "no specials here", add_special_tokens=False)
    w.encode("base", "first part", "second part", add_special_tokens=False)

    # Truncation strategies, directions and their refusals, singles and pairs of many shapes.
    shapes = ["", "one", "one two three", "a b c d e f g h i j k l m n o p q r s t u v w x y z",
              "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi omicron"]
    for config in ["trunc_longest_16", "trunc_longest_left_16", "trunc_only_first_12",
                   "trunc_only_second_12", "trunc_exact_special", "odd_template", "pad_multiple_8",
                   "pad_fixed_multiple"]:
        for a in shapes:
            w.encode(config, a)
            for b in shapes:
                w.encode(config, a, b)
        w.encode(config, "a b c d e f g h i j k l m n o p", "q r s", add_special_tokens=False)

    # Normalizer, pre-tokenizer, model, processor and added-token variants over varied texts.
    variant_texts = HAND_TEXTS + random_texts(rng, 30) + queries[60:70]
    for config in ["no_lowercase", "strip_no_lowercase", "lowercase_no_strip", "no_clean", "no_chinese",
                   "no_normalizer", "no_pre_tokenizer", "short_words", "other_unk", "other_prefix",
                   "added_tokens"]:
        for text in variant_texts:
            w.encode(config, text)
    for config in ["bert_processing", "no_post_processor", "odd_template", "added_tokens"]:
        for a, b in pairs[:6] + rng_pairs[:4] + [("<eot>yolo new york", "ab [bos] Ünïcode")]:
            w.encode(config, a, b)
        w.encode(config, "single text with [MASK]")

    # Batches: padding to the longest, to a fixed length, to a multiple, left and right.
    batch_inputs = [
        ["short", "a somewhat longer text than the first one", "", "日本語 text"],
        [queries[0], corpus[0], queries[1]],
        [[queries[2], corpus[2]], [queries[3], "tiny"], ["", ""]],
        ["only one"],
        [],
    ]
    for config in ["base", "models", "pad_longest", "pad_fixed_left", "pad_multiple_8",
                   "pad_fixed_multiple", "trunc_longest_left_16"]:
        for inputs in batch_inputs:
            if inputs and isinstance(inputs[0], list) != all(isinstance(i, list) for i in inputs):
                continue
            w.batch(config, inputs)
    for config in ["pad_longest", "pad_fixed_left"]:
        w.encode(config, "a single text is padded too")

    with open(out_path, "w", encoding="utf-8", newline="\n") as f:
        for line in w.lines:
            f.write(json.dumps(line, ensure_ascii=False, separators=(",", ":")) + "\n")
    return len(w.lines)


# A second real file: all-MiniLM-L6-v2's tokenizer.json sets truncation without a "direction"
# (the reference defaults it to the right) and pads every input to a fixed 128 tokens.
MINILM_FILE = "models/all-MiniLM-L6-v2/tokenizer.json"
MINILM_CONFIGS = {
    "file": {},                                  # the file's own truncation and padding
    "no_padding": {"padding": None},             # its truncation alone
    "longest_padding": pad(),                    # padding to the longest, truncation kept
}


def write_minilm_golden(shared, out_path):
    raw = (shared / MINILM_FILE).read_bytes()
    base = json.loads(raw)
    rng = random.Random(20261212)
    corpus, queries = corpus_texts(shared, rng)
    long_doc = " ".join(corpus[25:29])
    w = Writer(base, MINILM_CONFIGS)
    w.lines.append({"kind": "meta", "tokenizers": tokenizers.__version__, "file": MINILM_FILE,
                    "sha256": hashlib.sha256(raw).hexdigest()})
    singles = HAND_TEXTS[:20] + random_texts(rng, 20) + queries[:20] + corpus[:10] + [long_doc, "word " * 300]
    pairs = [(queries[i], corpus[i]) for i in range(10)] + [("", ""), ("what is p53?", long_doc),
                                                           (long_doc, "short"), (long_doc, long_doc)]
    for config in MINILM_CONFIGS:
        for text in singles:
            w.encode(config, text)
        for a, b in pairs:
            w.encode(config, a, b)
        w.batch(config, ["short", queries[0], corpus[0], ""])
        w.batch(config, [[queries[1], corpus[1]], ["", "tiny"]])
    with open(out_path, "w", encoding="utf-8", newline="\n") as f:
        for line in w.lines:
            f.write(json.dumps(line, ensure_ascii=False, separators=(",", ":")) + "\n")
    return len(w.lines)


def write_codepoints(out_path, tables_path):
    """For every code point: what each normalizer option and the pre-tokenizer do with it alone."""
    clean = BertNormalizer(clean_text=True, handle_chinese_chars=False, strip_accents=False, lowercase=False)
    chinese = BertNormalizer(clean_text=False, handle_chinese_chars=True, strip_accents=False, lowercase=False)
    strip = BertNormalizer(clean_text=False, handle_chinese_chars=False, strip_accents=True, lowercase=False)
    lower = BertNormalizer(clean_text=False, handle_chinese_chars=False, strip_accents=False, lowercase=True)
    pre = BertPreTokenizer()

    ranges = {"removed": [], "space": [], "chinese": [], "punct": [], "split": [], "strip-removed": [],
              "strip-hangul": []}
    maps = {"strip": [], "lower": []}

    def add_range(name, cp):
        r = ranges[name]
        if r and r[-1][1] == cp - 1:
            r[-1][1] = cp
        else:
            r.append([cp, cp])

    for cp in range(0x110000):
        if 0xD800 <= cp <= 0xDFFF:
            continue  # not a scalar value: cannot occur in text
        c = chr(cp)
        cleaned = clean.normalize_str(c)
        if cleaned == "":
            add_range("removed", cp)
        elif cleaned == " " and c != " ":
            add_range("space", cp)
        if chinese.normalize_str(c) != c:
            add_range("chinese", cp)
        stripped = strip.normalize_str(c)
        if 0xAC00 <= cp <= 0xD7A3:
            # Hangul syllables decompose by formula: check it here instead of listing 11,172 maps.
            s = cp - 0xAC00
            jamo = chr(0x1100 + s // 588) + chr(0x1161 + s % 588 // 28) + (chr(0x11A7 + s % 28) if s % 28 else "")
            if stripped != jamo:
                sys.exit(f"unexpected decomposition of U+{cp:04X}")
            add_range("strip-hangul", cp)
        elif stripped == "":
            add_range("strip-removed", cp)
        elif stripped != c:
            maps["strip"].append((cp, stripped))
        lowered = lower.normalize_str(c)
        if lowered != c:
            maps["lower"].append((cp, lowered))
        words = [w for w, _ in pre.pre_tokenize_str("a" + c + "b")]
        if words == ["a", c, "b"]:
            add_range("punct", cp)
        elif words == ["a", "b"]:
            add_range("split", cp)
        elif words != ["a" + c + "b"]:
            sys.exit(f"unexpected pre-tokenization of U+{cp:04X}: {words}")

    def hexs(s):
        return " ".join(f"{ord(ch):04X}" for ch in s)

    with open(out_path, "w", encoding="utf-8", newline="\n") as f:
        f.write(f"# Reference behaviour of the BERT normalizer and pre-tokenizer per code point "
                f"(tokenizers {tokenizers.__version__}).\n"
                "# range RULE FIRST LAST: removed = dropped by clean_text, space = turned into a space by\n"
                "#   clean_text, chinese = surrounded by spaces, strip-removed = dropped by accent\n"
                "#   stripping, strip-hangul = decomposed into conjoining jamo by the Hangul formula,\n"
                "#   punct = isolated by the pre-tokenizer, split = white space to it.\n"
                "# map RULE CP -> CPS: strip = accent stripping, lower = lowercasing (others map to\n"
                "#   themselves). Surrogates are left out. All numbers are hexadecimal.\n")
        for name, rs in ranges.items():
            for first, last in rs:
                f.write(f"range {name} {first:04X} {last:04X}\n")
        for name, ms in maps.items():
            for cp, to in ms:
                f.write(f"map {name} {cp:04X} -> {hexs(to)}\n")
    write_tables(tables_path, ranges, maps)


def write_tables(path, ranges, maps):
    """The tables of unicode_tables.cc, from the reference's behaviour per code point."""
    import unicodedata

    def as_ranges(cps):
        out = []
        for cp in sorted(cps):
            if out and out[-1][1] == cp - 1:
                out[-1][1] = cp
            else:
                out.append([cp, cp])
        return out

    def expand(name):
        return {cp for first, last in ranges[name] for cp in range(first, last + 1)}

    control = expand("removed") - {0xFFFD}  # U+FFFD is dropped by a rule of its own
    punct = expand("punct")
    def canonical(cp):  # has a canonical decomposition (compatibility ones start with "<")
        d = unicodedata.decomposition(chr(cp))
        return d != "" and not d.startswith("<")

    # Non-spacing marks: what accent stripping drops that has no canonical decomposition.
    marks = {cp for cp in expand("strip-removed") if not canonical(cp)}
    # What the reference's decomposition changes: its tables are older than utf8proc's, so
    # characters whose decomposition came later are left whole.
    decomposing = ({cp for cp, _ in maps["strip"]} | {cp for cp in expand("strip-removed") if canonical(cp)}
                   | expand("strip-hangul"))
    lower = maps["lower"]
    if any(len(to) > 2 for _, to in lower):
        sys.exit("a lowercase mapping longer than two code points")

    def range_array(name, rs):
        body = ",\n".join(f"    {{0x{a:04X}, 0x{b:04X}}}" for a, b in rs)
        return f"const CodeRange {name}[] = {{\n{body}}};\n"

    def hex_or_zero(s, i):
        return f"0x{ord(s[i]):04X}" if i < len(s) else "0"

    lowers = ",\n".join(f"    {{0x{cp:04X}, {hex_or_zero(to, 0)}, {hex_or_zero(to, 1)}}}" for cp, to in lower)
    with open(path, "w", encoding="utf-8", newline="\n") as f:
        f.write(f"""// Generated by scripts/gen_tokenizer_golden.py from tokenizers {tokenizers.__version__}: do not edit.
// The character classes and lowercase mapping the reference tokenizer applies. They come from
// several Unicode versions (its category tables are older than its case mapping), so they are
// spelled out here instead of being taken from utf8proc.
#include "platform/tokenizer/unicode_tables.h"

namespace korvane::tokenizer::unicode {{

{range_array("kControlRanges", as_ranges(control))}
std::span<const CodeRange> control_ranges() {{ return kControlRanges; }}

{range_array("kPunctuationRanges", as_ranges(punct))}
std::span<const CodeRange> punctuation_ranges() {{ return kPunctuationRanges; }}

{range_array("kNonspacingMarkRanges", as_ranges(marks))}
std::span<const CodeRange> nonspacing_mark_ranges() {{ return kNonspacingMarkRanges; }}

{range_array("kDecomposingRanges", as_ranges(decomposing))}
std::span<const CodeRange> decomposing_ranges() {{ return kDecomposingRanges; }}

const LowercaseMapping kLowercase[] = {{
{lowers}}};
std::span<const LowercaseMapping> lowercase_mappings() {{ return kLowercase; }}

}}  // namespace korvane::tokenizer::unicode
""")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--shared", type=Path, default=REPO.parent / "shared")
    parser.add_argument("--out", type=Path, default=REPO / "tests/data")
    parser.add_argument("--tables", type=Path, default=REPO / "platform/tokenizer/unicode_tables.cc")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    n = write_golden(args.shared, args.out / "tokenizer_golden.jsonl")
    n += write_minilm_golden(args.shared, args.out / "tokenizer_golden_minilm.jsonl")
    write_codepoints(args.out / "tokenizer_codepoints.txt", args.tables)
    print(f"wrote {n} golden lines and the code point table to {args.out}")


if __name__ == "__main__":
    main()
