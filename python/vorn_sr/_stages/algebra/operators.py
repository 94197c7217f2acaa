"""Operator names and the engine's operator mask.

The ids are those of the built-in operator table whatever subset is chosen,
so formulas, texts and pickles keep their meaning.
"""

from __future__ import annotations

OPERATOR_IDS = {
    "VORN": 5, "Neg": 6, "Inv": 7, "Plus": 8, "Times": 9, "Subtract": 10, "Divide": 11,
    "Exp": 12, "Log": 13, "Sqrt": 14, "Sin": 15, "Cos": 16, "Tan": 17, "ArcSin": 18,
    "ArcCos": 19, "ArcTan": 20, "Square": 21, "Cube": 22,
}  # fmt: skip
_ALIASES = {"+": "Plus", "-": "Subtract", "*": "Times", "/": "Divide"}
_BY_FOLDED_NAME = {name.casefold(): name for name in OPERATOR_IDS}


def operator_mask(operators):
    """The bit mask of op ids for a list of operator names (None: all)."""
    if operators is None:
        return None
    valid = ", ".join([*OPERATOR_IDS, *_ALIASES])
    if isinstance(operators, str) or not hasattr(operators, "__iter__"):
        raise ValueError(f"operators must be None or a list of operator names ({valid}), got {operators!r}")
    mask = 0
    for name in operators:
        canonical = None
        if isinstance(name, str):
            canonical = _ALIASES.get(name.strip()) or _BY_FOLDED_NAME.get(name.strip().casefold())
        if canonical is None:
            raise ValueError(f"unknown operator {name!r} in operators; valid names are {valid}")
        mask |= 1 << OPERATOR_IDS[canonical]
    if mask == 0:
        raise ValueError(f"operators must name at least one operator; valid names are {valid}")
    return mask


def operator_names(mask):
    """The names of the operators in an op-id mask, in table order (None: all)."""
    if mask is None:
        return None
    return [name for name, op_id in OPERATOR_IDS.items() if mask >> op_id & 1]


def allowed(engine, names):
    """Whether the engine settings let formulas use every operator named."""
    mask = (engine or {}).get("operator_mask")
    return mask is None or all(mask >> OPERATOR_IDS[name] & 1 for name in names)
