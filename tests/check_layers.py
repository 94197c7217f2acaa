"""Fails when a source folder includes a folder above it, or a module imports one.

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

The Python package is ranked the same way, module by module: the helpers
below, the stages' subpackages in the order a fit builds on them, then the
private helpers of the public modules, the public modules, and the package
itself on top. Imports inside functions count as much as those at the top:
a lazy import only delays the dependency, it does not remove it. The
compiled extension sits below everything and may be imported anywhere. The
stages' own __init__ holds nothing but its docstring, so importing one stage
never loads the others, and every stage file lives in a subpackage. An
import circle, even inside one group, is reported: the modules in it can
only be understood together and their import order decides whether they
load at all. Files stay short enough to read in one sitting (MAX_LINES).
"""

import ast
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

PACKAGE = "vorn_sr"
EXTENSION = "_core"  # compiled, below every module
STAGES = "_stages"  # its __init__ holds only a docstring
MAX_LINES = 450
# The package's modules by rank, lowest first, named relative to the package;
# a package name covers its submodules, the longest name winning. Groups of
# one rank are siblings and must not import each other; "" is the package's
# own __init__.py.
PY_RANKS = [
    ["_checkpoint", "_selection", "_equations", "_dask"],
    ["_stages.algebra"],
    ["_stages.problem"],
    ["_stages.engine"],
    ["_stages.selection"],
    ["_stages.looks"],
    ["_stages.stages"],
    ["_stages.frame"],
    ["_plot", "_model_format", "_sympy_convert"],
    ["units", "sympy"],
    ["sklearn"],
    ["model_file"],
    ["cli"],
    [""],
]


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


def module_name(rel):
    """The dotted name, relative to the package, of the file at `rel`."""
    parts = rel[: -len(".py")].split("/")
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


def joined(base, name):
    return f"{base}.{name}" if base else name


def shown(name):
    return joined(PACKAGE, name) if name else PACKAGE


def known_modules(rels):
    """Every module and package that the files at `rels` make importable."""
    names = {EXTENSION}
    for rel in rels:
        parts = module_name(rel).split(".")
        names.update(".".join(parts[:i]) for i in range(len(parts) + 1))
    return names


def place(name, ranks=PY_RANKS):
    """The group of `ranks` covering module `name`, and its rank."""
    best = (None, None)
    for rank, groups in enumerate(ranks, 1):
        for group in groups:
            covers = name == group or (group != "" and name.startswith(group + "."))
            if covers and (best[0] is None or len(group) > len(best[0])):
                best = (group, rank)
    return best


def imported(node, name, is_init, modules):
    """The package modules that import `node` in module `name` loads, each as
    (line, name); the name is None for a relative import above the package."""
    if isinstance(node, ast.Import):
        return {(node.lineno, a.name[len(PACKAGE) + 1 :]) for a in node.names
                if a.name == PACKAGE or a.name.startswith(PACKAGE + ".")}
    if node.level == 0:
        if node.module != PACKAGE and not node.module.startswith(PACKAGE + "."):
            return set()
        base = node.module[len(PACKAGE) + 1 :]
    else:
        parts = name.split(".") if name else []
        parts = parts if is_init else parts[:-1]
        if node.level - 1 > len(parts):
            return {(node.lineno, None)}
        parts = parts[: len(parts) - (node.level - 1)]
        base = joined(".".join(parts), node.module) if node.module else ".".join(parts)
    # `from a import b` loads submodule a.b when there is one, else a name of a.
    return {(node.lineno, joined(base, a.name) if joined(base, a.name) in modules else base)
            for a in node.names}


def place_faults(where, rel, name, nodes):
    """What is wrong with where module `name`, holding import `nodes`, sits."""
    if rel == f"{STAGES}/__init__.py":
        loads = [n for n in nodes if not (isinstance(n, ast.ImportFrom) and n.module == "__future__")]
        return [f"{where}: imports, but the stages' root holds only its docstring"] if loads else []
    if rel.startswith(STAGES + "/") and rel.count("/") == 1:
        return [f"{where}: sits at the stages' root, outside every subpackage"]
    if place(name)[0] is None:
        return [f"{where}: has no place in the order"]
    return []


def import_faults(where, name, targets, modules):
    """What is wrong with module `name` loading `targets`, (line, name) pairs."""
    found = []
    group, rank = place(name)
    for line, target in sorted(targets, key=lambda pair: (pair[0], pair[1] or "")):
        if target is None:
            found.append(f"{where}: line {line} imports relatively from above the package")
        elif target == EXTENSION or target.startswith(EXTENSION + ".") or target == name:
            continue
        elif target not in modules:
            found.append(f"{where}: line {line} imports {shown(target)}, which no file provides")
        elif target == STAGES:
            found.append(f"{where}: line {line} imports from {shown(STAGES)}, which holds only a docstring")
        elif group is not None and place(target)[0] is not None:
            other, other_rank = place(target)
            if other_rank > rank:
                found.append(f"{where}: line {line} imports {shown(target)}, a rank above {shown(group)}")
            elif other_rank == rank and other != group:
                found.append(f"{where}: line {line} imports {shown(target)}, a sibling of {shown(group)}")
    return found


def circles(graph):
    """Every import circle of `graph` once, from its alphabetically first module."""
    found = []

    def walk(start, path):
        for step in sorted(graph.get(path[-1], ())):
            if step == start:
                found.append(path)
            elif step > start and step not in path:
                walk(start, path + [step])

    for start in sorted(graph):
        walk(start, [start])
    return found


def python_violations(files):
    """Every fault of the package given as `files`, texts by path below it."""
    modules = known_modules(files)
    found, graph, paths = [], {}, {}
    for rel in sorted(files):
        where = f"python/{PACKAGE}/{rel}"
        lines = len(files[rel].splitlines())
        if lines > MAX_LINES:
            found.append(f"{where}: {lines} lines, more than {MAX_LINES}")
        try:
            tree = ast.parse(files[rel], rel)
        except SyntaxError as error:
            found.append(f"{where}: does not parse, line {error.lineno}: {error.msg}")
            continue
        nodes = [n for n in ast.walk(tree) if isinstance(n, (ast.Import, ast.ImportFrom))]
        name = module_name(rel)
        targets = set().union(*(imported(n, name, rel.endswith("__init__.py"), modules) for n in nodes))
        found += place_faults(where, rel, name, nodes)
        found += import_faults(where, name, targets, modules)
        graph[name] = {t for _, t in targets if t is not None and t != name}
        paths[name] = rel
    for circle in circles(graph):
        found.append(f"python/{PACKAGE}/{paths[circle[0]]}: import circle "
                     + " -> ".join(shown(m) for m in circle + circle[:1]))
    return found


def read_package(root):
    return {p.relative_to(root).as_posix(): p.read_text() for p in sorted(root.rglob("*.py"))}


# A clean made-up package; each case below changes some of its files and
# names how many faults the result holds and a phrase each fault's line says,
# so that a rule giving way to another one is caught too. Some lines pass
# only when `from a import b` tells a submodule b from a name of a.
PY_BASE = {
    "__init__.py": "from vorn_sr._core import VornError\nfrom vorn_sr import VornError, cli\n",
    "_selection.py": "import numpy as np\nimport vorn_sr._core as _core\n",
    "_stages/__init__.py": '"""The stages."""\n',
    "_stages/algebra/__init__.py": "def simplify():\n    pass\n",
    "_stages/algebra/rewriting.py": "from vorn_sr import _selection\n",
    "_stages/algebra/monomials.py": "from .rewriting import simplify\n",
    "_stages/looks/__init__.py": "",
    "_stages/looks/rational.py": (
        "from ..algebra import monomials\nfrom vorn_sr._stages.algebra.rewriting import simplify\n"
    ),
    "_stages/engine/search.py": "from vorn_sr._stages.algebra import simplify\n",
    "_stages/frame/choice.py": "def lazy():\n    from vorn_sr._stages.looks import rational\n",
    "units.py": "from __future__ import annotations\n",
    "sklearn.py": "from vorn_sr import units, _selection\n",
    "model_file.py": "import vorn_sr.sklearn\n",
    "cli.py": "def main():\n    from vorn_sr.model_file import save_model\n",
}
UP, SIBLING, ROOT, MISSING = "a rank above", "a sibling of", "holds only", "which no file provides"
PY_CASES = [
    ("the clean package", {}, 0, ""),
    ("an upward import", {"_checkpoint.py": "from vorn_sr.sklearn import VornRegressor\n"}, 1, UP),
    ("a lazy upward import", {"_selection.py": "def f():\n    from vorn_sr import units\n"}, 1, UP),
    ("a relative upward import", {"_stages/algebra/monomials.py": "from ..engine import search\n"}, 1, UP),
    ("a sibling", {"_plot.py": "import vorn_sr._sympy_convert\n", "_sympy_convert.py": ""}, 1, SIBLING),
    ("a sibling of rank 1", {"_checkpoint.py": "", "_dask.py": "import vorn_sr._checkpoint\n"}, 1, SIBLING),
    ("a module outside the order", {"extra.py": ""}, 1, "no place in the order"),
    ("a stages subpackage outside the order", {"_stages/misc/helper.py": ""}, 1, "no place in the order"),
    ("a file at the stages' root", {"_stages/formulas.py": ""}, 1, "outside every subpackage"),
    ("the stages' root importing", {"_stages/__init__.py": "import numpy\n"}, 1, ROOT),
    ("from the stages' root", {"_stages/frame/choice.py": "from vorn_sr._stages import refit\n"}, 1, ROOT),
    ("a module no file provides", {"units.py": "from vorn_sr._stages.formulas import scored\n"}, 1, MISSING),
    ("a relative import above the package", {"units.py": "from .. import x\n"}, 1, "above the package"),
    ("a circle of two in one group", {
        "_stages/looks/a.py": "from . import b\n",
        "_stages/looks/b.py": "def f():\n    from vorn_sr._stages.looks import a\n",
    }, 1, "import circle"),
    ("a circle of three, once", {
        "_stages/looks/a.py": "from . import b\n",
        "_stages/looks/b.py": "from . import c\n",
        "_stages/looks/c.py": "from . import a\n",
    }, 1, "import circle"),
    ("`from vorn_sr import` a submodule", {"model_file.py": "from vorn_sr import units\n"}, 0, ""),
    ("`from vorn_sr import` a name", {"sympy.py": "from vorn_sr import VornError\n"}, 1, UP),
    ("the extension", {"_checkpoint.py": "from vorn_sr import _core\nimport vorn_sr._core.f\n"}, 0, ""),
    ("a file too long", {"units.py": "x = 1\n" * (MAX_LINES + 1)}, 1, f"more than {MAX_LINES}"),
    ("a file at the limit", {"units.py": "x = 1\n" * MAX_LINES}, 0, ""),
]


def self_check():
    """The rules on made-up trees: each file or case names how many faults it holds."""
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
    for what, changes, expected, phrase in PY_CASES:
        got = python_violations({**PY_BASE, **changes})
        if len(got) != expected or not all(phrase in line for line in got):
            wrong.append(f"python, {what}: expected {expected} violation(s) saying {phrase!r}, got {got}")
    nested = place("a.b.c", [["a"], ["a.b"], ["a.b.c.d"]])
    if nested != ("a.b", 2):
        wrong.append(f"python: a.b.c should fall in a.b, the longest group covering it, not {nested}")
    return wrong


if __name__ == "__main__":
    broken = self_check()
    if broken:
        print("check_layers itself is wrong:\n" + "\n".join(broken))
        sys.exit(2)
    root = pathlib.Path(__file__).resolve().parent.parent
    problems = violations(root / "src")
    print("\n".join(problems) if problems else "layers: every include points down")
    python_problems = python_violations(read_package(root / "python" / PACKAGE))
    print("\n".join(python_problems) if python_problems else "python: every import points down, no circle")
    sys.exit(1 if problems or python_problems else 0)
