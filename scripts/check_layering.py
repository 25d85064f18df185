#!/usr/bin/env python3
"""Checks that #include arrows run one way: between the top-level folders, and between the
subsystem folders inside engine/. Prints every arrow against the order and exits 1 if any."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

# What each top-level folder may include besides itself.
TOP = {
    "py": {"engine", "schema", "query", "embedder-api", "embedder", "platform"},
    "engine": {"schema", "query", "embedder-api", "embedder", "platform"},
    "schema": {"platform"},
    "query": {"platform"},
    "embedder-api": {"platform"},
    "embedder": {"embedder-api", "platform"},
    "platform": set(),
}

# What each engine/ folder may include besides itself ("" is the facade).
LOWER = {"store", "observe"}
MIDDLE = LOWER | {"projection"}
UPPER = MIDDLE | {"write", "read"}
ENGINE = {
    "store": set(),
    "observe": set(),
    "projection": LOWER,
    "write": MIDDLE,
    "read": MIDDLE,
    "telemetry": LOWER,
    "search": UPPER | {"telemetry"},
    "erasure": UPPER | {"telemetry"},
    "providers": UPPER,
}
# The facade's vocabulary, which every folder may use.
VOCABULARY = {"engine/engine_error.h", "engine/lifecycle_state.h", "engine/open_report.h"}


def engine_folder(path: str) -> str:
    parts = path.split("/")
    return parts[1] if len(parts) > 2 else ""


def offence(source: pathlib.Path, rel: str, target: str) -> str | None:
    top, target_top = rel.split("/")[0], target.split("/")[0]
    if top not in TOP or target_top not in TOP or target_top == top:
        if top == "engine" and target_top == "engine":
            return engine_offence(source, rel, target)
        return None
    if target_top not in TOP[top]:
        return f"{top}/ may not include {target_top}/"
    return None


def engine_offence(source: pathlib.Path, rel: str, target: str) -> str | None:
    here, there = engine_folder(rel), engine_folder(target)
    if here == "" or here == there or target in VOCABULARY:
        return None
    if target == "engine/engine.h":
        # The files that define the facade's methods, split by subsystem.
        return None if "Engine::" in source.read_text() else "only files defining Engine:: methods include engine.h"
    if there == "":
        return f"engine/{here}/ may not include the facade's {target}"
    if there not in ENGINE[here]:
        return f"engine/{here}/ may not include engine/{there}/"
    return None


def main() -> int:
    found = []
    for top in TOP:
        for source in sorted((ROOT / top).rglob("*")):
            if source.suffix not in {".h", ".cc", ".c"}:
                continue
            rel = source.relative_to(ROOT).as_posix()
            for target in INCLUDE.findall(source.read_text()):
                why = offence(source, rel, target)
                if why:
                    found.append(f"{rel}: #include \"{target}\": {why}")
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
