"""A development half and a validation half of a benchmark's table.

Settings are chosen on the "dev" half; the "validation" half only confirms
them. Which half a target belongs to depends on its name and its group
(class, number of variables) alone, never on results: within each group the
targets are ordered by the SHA-256 of their name and go to the two halves in
turn, the group's first to the half the first byte of the SHA-256 of the
group's label picks (even: dev). Each group thus splits evenly (one over at
most), and a target added to a group moves targets of that group only.

A table carries the fingerprint of the split it was fixed with; its --check
says when the split has moved (a target added, removed or renamed), after
which results of the two halves from before do not compare with those from
after.
"""

from __future__ import annotations

import hashlib

HALVES = ("dev", "validation")


def _sha(text):
    return hashlib.sha256(text.encode()).digest()


def split(items, group):
    """{name: "dev" or "validation"} for items with a .name, grouped by group(item)."""
    groups = {}
    for item in items:
        groups.setdefault(group(item), []).append(item.name)
    halves = {}
    for label, names in groups.items():
        start = _sha(repr(label))[0] % 2
        for i, name in enumerate(sorted(names, key=_sha)):
            halves[name] = HALVES[(start + i) % 2]
    return halves


def half_of_name(name):
    """The half of a target outside any table (generated ones): the parity of its hash's first byte."""
    return HALVES[_sha(name)[0] % 2]


def fingerprint(halves):
    """Twelve hex digits naming the split: the SHA-256 of its dev names, sorted."""
    return hashlib.sha256("\n".join(sorted(n for n, h in halves.items() if h == "dev")).encode()).hexdigest()[:12]


def wanted(choice):
    """The halves an option --half dev|validation|both selects."""
    return HALVES if choice == "both" else (choice,)


def check(halves, fixed, what):
    """Prints the split's sizes and whether it is still the one fixed; the number of problems (0 or 1)."""
    sizes = ", ".join(f"{h} {sum(v == h for v in halves.values())}" for h in HALVES)
    now = fingerprint(halves)
    if now == fixed:
        print(f"{what}: halves {sizes}, the split fixed ({now})")
        return 0
    print(f"{what}: halves {sizes}, the split MOVED: fingerprint {now}, fixed {fixed}"
          " (a target added, removed or renamed; halves before and after do not compare)")
    return 1
