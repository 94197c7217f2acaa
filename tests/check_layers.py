"""Fails when a source folder includes a folder above it.

The folders of src/ form layers, lowest first; a file may include headers of
its own folder and of the folders below it, never of one above, so that each
layer can be understood, tested and changed without the ones built on it.

The engine is layered the same way inside, one folder per subsystem: run
control shared by every search, the candidates and how they compose, constant
fitting, scoring, the search state, and on top the level search and the
closed-form search. The two searches share a rank and must not include each
other, so that either can change without touching the other; what both need
belongs in a folder below them. Every engine file belongs to a subsystem:
one at the engine's root, or in a folder not listed here, has no place in
the order and is reported too.
"""

import pathlib
import re
import sys

LAYERS = ["core", "ops", "eval", "result", "engine", "facade", "python"]
ENGINE = "engine"
# The engine's subsystems and their ranks, lowest first; equal ranks are
# siblings.
ENGINE_LAYERS = {
    "run": 0,
    "candidates": 1,
    "fitting": 2,
    "scoring": 3,
    "state": 4,
    "search": 5,
    "closed_form": 5,
}
SOURCES = {".hpp", ".cpp", ".def", ".h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^/"]+/[^"]*)"', re.MULTILINE)


def file_violations(rel, text):
    """What is wrong with the file at `rel` (a path below src/) holding `text`."""
    where = f"src/{rel}"
    rank = {name: i for i, name in enumerate(LAYERS)}
    parts = rel.split("/")
    folder = parts[0]
    if folder not in rank:
        return [f"{where}: folder {folder!r} is not a known layer"]
    found = []
    subsystem = None
    if folder == ENGINE:
        if len(parts) < 3:
            found.append(f"{where}: sits at the engine's root, outside every subsystem")
        elif parts[1] not in ENGINE_LAYERS:
            found.append(f"{where}: engine folder {parts[1]!r} is not a known subsystem")
        else:
            subsystem = parts[1]
    for target in INCLUDE.findall(text):
        target_parts = target.split("/")
        top = target_parts[0]
        if top not in rank:
            found.append(f"{where}: includes unknown folder {top!r}")
            continue
        if rank[top] > rank[folder]:
            found.append(f"{where}: {folder} includes {top}, a layer above it")
            continue
        if top != ENGINE:
            continue
        if len(target_parts) < 3 or target_parts[1] not in ENGINE_LAYERS:
            found.append(f"{where}: includes {target}, outside every engine subsystem")
            continue
        if subsystem is None:
            continue
        other = target_parts[1]
        if ENGINE_LAYERS[other] > ENGINE_LAYERS[subsystem]:
            found.append(f"{where}: engine/{subsystem} includes engine/{other}, a subsystem above it")
        elif ENGINE_LAYERS[other] == ENGINE_LAYERS[subsystem] and other != subsystem:
            found.append(f"{where}: engine/{subsystem} includes engine/{other}, a sibling of the same rank")
    return found


def violations(src):
    found = []
    for path in sorted(src.rglob("*")):
        if path.suffix in SOURCES:
            found += file_violations(path.relative_to(src).as_posix(), path.read_text())
    return found


def self_check():
    """The rules on a made-up tree: each file names how many faults it holds."""
    cases = {
        "engine/run/stop.hpp": ('#include "engine/run/progress_sink.hpp"\n', 0),
        "engine/search/bfs.cpp": ('#include "engine/scoring/scoring.hpp"\n#include "core/config.hpp"\n', 0),
        "engine/candidates/level.hpp": ('#include "engine/fitting/refine.hpp"\n', 1),
        "engine/closed_form/closed_form.hpp": ('#include "engine/search/bfs.hpp"\n', 1),
        "engine/stray.hpp": ("", 1),
        "engine/misc/helper.hpp": ("", 1),
        "facade/searcher.cpp": ('#include "engine/bfs.hpp"\n#include "engine/search/bfs.hpp"\n', 1),
        "eval/interpreter.cpp": ('#include "engine/run/stop.hpp"\n#include "core/token.hpp"\n', 1),
    }
    wrong = []
    for rel, (text, expected) in cases.items():
        got = file_violations(rel, text)
        if len(got) != expected:
            wrong.append(f"{rel}: expected {expected} violation(s), got {got}")
    return wrong


if __name__ == "__main__":
    broken = self_check()
    if broken:
        print("check_layers itself is wrong:\n" + "\n".join(broken))
        sys.exit(2)
    root = pathlib.Path(__file__).resolve().parent.parent
    problems = violations(root / "src")
    print("\n".join(problems) if problems else "layers: every include points down")
    sys.exit(1 if problems else 0)
