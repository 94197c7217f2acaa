"""Units for VornRegressor.fit, as users give them: unit strings parsed into
exact rational exponents over pint's base dimensions, checked per column,
and the checks predictions need of new data.

With units the fit runs over the dimensionless groups of the features (the
units reduction among the estimator's stages):
y = M(x) * f(P_1(x), ..., P_k(x)), M a monomial with y's units and the P_j
dimensionless, so every formula it returns is consistent by construction.

Needs pint (``pip install 'vorn_sr[units]'``), imported on first use.
"""

from __future__ import annotations

from vorn_sr._stages.algebra.dimensions import dimensionless_groups, missing_dimensions, target_monomial
from vorn_sr._stages.algebra.monomials import monomial_tokens
from vorn_sr._stages.algebra.evaluation import pareto_front
from vorn_sr._stages.algebra.reduction import constant_fit, describe, reassemble, transform
from vorn_sr._stages.problem.unit_strings import check_domain, column_units, format_exponents, parse_unit
from vorn_sr._stages.problem.units_plan import plan

__all__ = [
    "check_domain", "column_units", "constant_fit", "describe", "dimensionless_groups", "format_exponents",
    "missing_dimensions", "monomial_tokens", "pareto_front", "parse_unit", "plan", "reassemble",
    "target_monomial", "transform",
]
