"""A scikit-learn estimator around the vorn_sr search.

    from vorn_sr.sklearn import VornRegressor

    est = VornRegressor(max_complexity=6, max_time=60).fit(X, y)
    est.predict(X_new), est.sympy(), est.equations_

VornRegressor plugs the search into scikit-learn's tooling (pipelines,
grid search, cross-validation, cloning, pickling). It needs scikit-learn;
pandas is optional (it only changes the type of ``equations_``) and SymPy is
needed for ``sympy()``, ``latex()`` and the ``sympy`` column of
``equations_``.
"""

from __future__ import annotations

import time

import numpy as np

try:
    from sklearn.base import BaseEstimator, RegressorMixin
    from sklearn.utils.validation import check_is_fitted
except ImportError as exc:  # pragma: no cover - exercised in a subprocess
    raise ImportError("vorn_sr.sklearn needs scikit-learn: pip install 'vorn_sr[sklearn]'") from exc

try:
    from sklearn.utils.validation import validate_data as _validate_data
except ImportError:  # scikit-learn < 1.6 validates through a private method

    def _validate_data(estimator, /, X="no_validation", y="no_validation", **check_params):
        return estimator._validate_data(X, y, **check_params)


import vorn_sr._core as _core
from vorn_sr import _selection
from vorn_sr._stages.algebra.evaluation import predicted, real_on, real_predicted
from vorn_sr._stages.engine import search as engine_search
from vorn_sr._stages.frame import strategies
from vorn_sr._stages.problem import rows
from vorn_sr._stages.problem.inputs import budget_seconds, check_choice_settings, line_printer, row_weights, scorer_of
from vorn_sr._stages.problem.problem import Problem
from vorn_sr._stages.problem.unit_strings import check_domain
from vorn_sr._equations import equations_table

__all__ = ["VornRegressor"]

# Bumped whenever the pickled state changes shape; __setstate__ refuses
# states written by a newer vorn_sr instead of misreading them.
_PICKLE_VERSION = 2
_PICKLE_VERSION_KEY = "_vorn_pickle_version"

class VornRegressor(RegressorMixin, BaseEstimator):
    """Symbolic regression as a scikit-learn regressor.

    ``fit`` runs the vorn_sr search (:class:`vorn_sr.Searcher`) over the rows
    of ``X`` and keeps the whole Pareto front of formulas it found (the lowest
    error for each complexity); ``model_selection`` picks the formula that
    ``predict`` uses.

    Parameters
    ----------
    max_complexity, complexity_penalty, beam_width, alpha, l1_ratio
        Passed to :class:`vorn_sr.Searcher` unchanged; same defaults.
    max_time : float or None, default=None
        A wall-clock budget for the search in seconds; None searches every
        level up to ``max_complexity``. Under the default strategy it counts
        from the start of ``fit`` and covers every pass over the rows too (on
        millions of rows, see ``selection_note_``). When the budget runs out
        the level in progress is dropped and the front of the finished levels
        is kept (``budget_exhausted_`` tells). If not even level 2 finished in time,
        ``fit`` raises :class:`vorn_sr.VornComplexityError`.
    model_selection : {"best", "accuracy"}, default="best"
        "accuracy" takes the lowest-error formula (what
        ``Searcher.find_multivariate`` returns). "best" takes the knee of the
        front, as PySR does: sorted by complexity, each formula scores the
        drop in log error per unit of complexity it buys over the one before
        (the simplest 0), and the highest score among the formulas within
        1.5 times the lowest error wins; errors at or below
        ``1e-28 * mean(y**2)`` count as equal, so the simplest exact fit
        wins. Under the default strategy an exact fit (``exact_``) takes the
        simplest exact formula, and otherwise "best" chooses on rows held
        out from the search and by cross-validation (see ``selection_``).
    verbose : int, default=0
        0 prints nothing; 1 prints the search's start and per-level lines; 2
        also prints the live progress bar. Lines go to ``sys.stdout`` (so they
        appear in notebooks).
    client : dask.distributed.Client or None, default=None
        Score each level's candidates on this client's Dask cluster (needs
        ``pip install 'vorn_sr[dask]'``). Generation, retention and the final
        selection stay in this process; the data go to the workers once per
        fit and each retained level once. The fitted attributes are
        bit for bit those of the same fit without a client. ``max_time`` and
        Ctrl-C cancel the outstanding work. Not pickled: a loaded estimator
        has ``client=None``.
    dimensionless_constants : bool, default=True
        With units: whether constants are pure numbers. When y's units cannot
        be formed from the features' (a dimensional constant such as G is
        absent from the data), fit raises ValueError under True; under False
        the formula is ``M * f(groups) * C`` where the constant C carries the
        units that M, a power law of the features fitted to the data, lacks.

    strategy : {"deepening", "levels"}, default="deepening"
        How the search runs. "levels" is :class:`vorn_sr.Searcher`'s level
        search exactly. "deepening" first looks for an exact ratio of sums
        of monomials by linear algebra (found, it is the answer and no
        search runs), then fits constants by Levenberg–Marquardt, ranks
        formulas by their error after the best scale and offset, tries
        power laws and a power-law factor first, and runs rounds of widening
        beams that reach deep levels early; it stops at an error of 1e-20
        times mean(y**2). Its formulas may be up to 4 tokens longer than
        ``max_complexity`` (a fitted scale and offset), and power laws,
        factors and ratios of sums longer still.
    operators : list of str or None, default=None
        The operators the formulas may use; None means all 18. Names as the
        formula text writes them ("Plus", "Sqrt", "VORN", ...) in any case,
        or "+", "-", "*", "/". Under the default strategy no entry of the
        front uses any other: a law found by linear algebra is written with
        the allowed ones (x - y as x + (-1)*y, x**2 as x*x) or not offered.
    checkpoint : str, path-like or None, default=None
        A file that ``fit`` writes the search's state to after every
        finished level, atomically (a crash mid-write leaves the previous
        state). If the file exists when ``fit`` starts and was written for
        the same data, settings, strategy and vorn_sr version, the search
        continues after its last finished level, with the result of a fit
        that never stopped; a file written for anything else is refused with
        a ValueError saying what differs. ``max_time``, ``verbose``,
        ``client`` and ``model_selection`` may differ, and so may
        ``max_complexity`` while the saved state is one the new search
        passes through too. Give each fit its own file: folds of a
        cross-validation fit other data.
    allow_complex : bool, default=False
        With the default strategy, a formula joins the front only when every
        value it computes on every training row is real (no arcsine of 30,
        no square root or logarithm of a negative number, no complex
        constant), so that it reads as a real formula of real data, and
        ``predict`` is NaN where it has no real value. True lets formulas
        pass through complex intermediate values, whose real part is the
        prediction. The level search always allows them.
    warm_start : bool, default=False
        When True, a second ``fit`` on the same data with the same settings
        continues the previous search (stopped by ``max_time``, or with a
        larger ``max_complexity``) instead of starting over, with the result
        of one fit under the final settings. Otherwise it starts afresh. The
        state is kept in memory only, not pickled.

    Attributes
    ----------
    result_ : vorn_sr.SearchResult
        The chosen formula.
    pareto_front_ : list of vorn_sr.SearchResult
        The Pareto front, lowest error first: each entry is more accurate
        on the training rows than every simpler one, and no two are alike.
        When the chosen formula is not on it (the held-out rows chose a
        formula, such as the least-squares line, that a simpler one beats
        on the training rows), it follows the front as the last entry.
    equations_ : pandas.DataFrame or list of dict
        One row per entry of ``pareto_front_``, in its order, with columns
        ``complexity``, ``error``, ``formula`` (variables named after the
        features), ``sympy`` (None when SymPy is not installed) and
        ``on_front`` (False only for a chosen formula off the front). A
        list of dicts when pandas is not installed. Built on first access.
    selection_ : str
        How the formula was chosen (docs/estimator.md, "How the estimator
        chooses"): "knee" (the knee of the training error; exact fits and
        the level search), "held-out" (without an exact fit: the simplest
        formula within one standard error of the lowest error on rows held
        out from the search), "description length" (too few rows to hold
        any out), "cross-validation" (the line, the ridge line, a sparse
        model over generic terms of y or of log|y| or, with few rows,
        another formula of the front predicted better in cross-validation)
        or "accuracy".
    selection_note_ : str
        The rule that chose, in a sentence (and why, where rows were few).
    exact_ : bool
        Whether the chosen formula is the data's law: at rounding error, with
        rows to spare, and predicting each half of every column's range at
        rounding from the other (docs/estimator.md, "What counts as exact").
        Under ``strategy="levels"``: an error at most 1e-20 times mean(y**2).
    units_ : dict or None
        None without units. With units: ``X_units`` and ``y_units`` as given,
        ``monomial`` (the product of powers of the features with y's units,
        as text over the feature names), ``groups`` (the dimensionless
        groups the search ran over, as text), ``constant_units`` (None, or
        the units the formula's last constant carries when
        ``dimensionless_constants=False`` had to be used) and ``reduction``
        (the exact exponents).
    budget_exhausted_ : bool
        Whether ``max_time`` ended the search.
    levels_finished_ : int
        The highest complexity level the search completed.
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        Only when ``X`` had string column names (a pandas DataFrame). The
        names replace ``v_{i}`` in ``sympy()``, ``latex()`` and
        ``equations_``.
    """

    def __init__(
        self,
        max_complexity=10,
        complexity_penalty=0.1,
        beam_width=1000,
        alpha=0.0,
        l1_ratio=0.5,
        max_time=None,
        model_selection="best",
        verbose=0,
        client=None,
        strategy=strategies.DEFAULT_STRATEGY,
        operators=None,
        dimensionless_constants=True,
        checkpoint=None,
        warm_start=False,
        allow_complex=False,
    ):
        self.max_complexity = max_complexity
        self.complexity_penalty = complexity_penalty
        self.beam_width = beam_width
        self.alpha = alpha
        self.l1_ratio = l1_ratio
        self.max_time = max_time
        self.model_selection = model_selection
        self.verbose = verbose
        self.client = client
        self.strategy = strategy
        self.operators = operators
        self.dimensionless_constants = dimensionless_constants
        self.checkpoint = checkpoint
        self.warm_start = warm_start
        self.allow_complex = allow_complex

    # -- fitting -----------------------------------------------------------

    def fit(self, X, y, sample_weight=None, X_units=None, y_units=None):
        """Search for formulas y ≈ f(X) and keep the chosen one.

        X is an array-like of shape (n_samples, n_features) (a NumPy array, a
        list of rows or a pandas DataFrame), y of shape (n_samples,). Returns
        self.

        sample_weight (one finite, non-negative weight per row) weighs each
        row's squared error in every error, fit and choice of the fit: a
        weight of zero drops the row, and whole weights act as repeated rows.

        X_units (one unit string per column, or a dict keyed by column name
        for a DataFrame) and y_units (one string) are units pint parses, such
        as "kg*m/s**2", "J" or "1/s"; "" is dimensionless. With them the
        search runs over dimensionless groups of the features and every
        returned formula is dimensionally consistent (needs
        ``pip install 'vorn_sr[units]'``).
        """
        # max_time counts from here: validation, hashing and every pass over
        # the rows belong to the fit as much as its searches do.
        started = time.perf_counter()
        max_time = budget_seconds(self.max_time)
        on_line = line_printer(self.verbose)
        check_choice_settings(self.model_selection, self.allow_complex)
        engine = strategies.engine_settings(self.strategy, self.operators, bool(self.allow_complex))
        scorer = scorer_of(self.client)

        X, y = _validate_data(self, X, y, dtype=np.float64, y_numeric=True, multi_output=False)
        keep, weights = row_weights(sample_weight, X.shape[0])
        X = np.ascontiguousarray(X if keep is None else X[keep], dtype=np.float64)
        y = np.ascontiguousarray(y if keep is None else y[keep], dtype=np.float64)

        units_plan = dimensions = None
        if X_units is not None or y_units is not None:
            from vorn_sr._stages.problem.units_plan import units_plan as plan_units

            units_plan, dimensions = plan_units(
                X, y, X_units, y_units, self._feature_names(), self.dimensionless_constants, weights
            )

        searcher = _core.Searcher(
            max_complexity=self.max_complexity, complexity_penalty=self.complexity_penalty,
            beam_width=self.beam_width, alpha=self.alpha, l1_ratio=self.l1_ratio,
        )
        problem = Problem(
            X, y, self._feature_names(), units_plan, dimensions, max_time, searcher, engine, scorer, on_line,
            resumption=self._resumption(engine, units_plan, X, y, weights), weights=weights,
        )
        # The stages' own arithmetic may overflow on the way (a column near
        # 1e150 squared); what it means is theirs to judge, not the user's.
        with np.errstate(all="ignore"):
            choice = strategies.run(self.strategy, problem, self.model_selection, started)

        self.pareto_front_ = choice.front
        self.result_ = choice.front[choice.chosen]
        self.selection_ = choice.selection
        self.selection_note_ = choice.note
        self.exact_ = choice.exact
        self.units_ = units_plan
        self.levels_finished_ = int(choice.levels_finished)
        self.budget_exhausted_ = bool(choice.budget_exhausted)
        # What the default strategy's exports may assume: symbols of positive
        # columns are positive, and a formula real on every training row is
        # written as itself rather than as its real part. The level search
        # exports as the searcher's results do.
        self._data_facts = None if self.strategy == "levels" else {
            "positive": rows.positive_columns(X),
            "real": [bool(real) for real in choice.real] if choice.real is not None
            else [bool(real_on(r, X)) for r in choice.front],
        }
        # Built on first use: SymPy's import alone can take a second, which
        # does not belong inside a fit with a time budget.
        self._equations = None
        return self

    def _resumption(self, engine, units_plan, X, y, weights):
        """Where the engine search keeps its state, and what it may go on from."""

        def keep(state):
            self._search_state = state

        settings = engine_search.search_settings(self.get_params(deep=False), engine, units_plan)
        return engine_search.resumption(
            self.strategy, settings, X, y, weights, self.checkpoint, self.warm_start,
            getattr(self, "_search_state", None), keep,
        )

    # -- using the fit -----------------------------------------------------

    def predict(self, X):
        """The chosen formula at each row of X, as float64, NaN where it is
        undefined or overflows. Under the default strategy without
        ``allow_complex``, a formula real on the training rows is real, as
        ``sympy()`` and the NumPy form write it: NaN where it has no real
        value (a square root or logarithm of a negative number). Otherwise
        the real part of what it computes in complex double arithmetic."""
        check_is_fitted(self, "result_")
        X = np.ascontiguousarray(_validate_data(self, X, reset=False, dtype=np.float64))
        if getattr(self, "units_", None) is not None:
            names = self._feature_names()
            labels = [repr(name) for name in names] if names is not None else [str(i) for i in range(X.shape[1])]
            check_domain(self.units_["reduction"], X, labels)
        if not self.allow_complex and self._real_on_data(self.result_):
            return real_predicted(self.result_, X)
        return np.require(predicted(self.result_, X), requirements="W")

    def sympy(self, index=None):
        """The chosen formula (or ``pareto_front_[index]``) as a SymPy expression,
        over symbols named after the features when they have names. A
        feature whose training values were all positive is a positive
        symbol, the others real; a formula that computed only real values
        on the training rows is written as itself, any other as its real
        part, ``re(...)``."""
        from vorn_sr.sympy import to_sympy_on_data

        result = self._pick(index)
        facts = getattr(self, "_data_facts", None) or {}
        return to_sympy_on_data(
            result, self._feature_names(), facts.get("positive", ()), self._real_on_data(result, index)
        )

    def _real_on_data(self, result, index=None):
        """Whether the front entry (at ``index``, else found by identity) was
        real on the training rows under the default strategy."""
        if index is None:
            index = next((i for i, r in enumerate(self.pareto_front_) if r is result), None)
        real = (getattr(self, "_data_facts", None) or {}).get("real", ())
        return index is not None and index < len(real) and bool(real[index])

    def latex(self, index=None):
        """LaTeX of :meth:`sympy` (feature names, full-precision constants)."""
        import sympy

        return sympy.latex(self.sympy(index))

    def _pick(self, index):
        check_is_fitted(self, "result_")
        return self.result_ if index is None else self.pareto_front_[index]

    def _feature_names(self):
        names = getattr(self, "feature_names_in_", None)
        return None if names is None else [str(name) for name in names]

    @property
    def equations_(self):
        check_is_fitted(self, "result_")
        if self._equations is None:
            # Only a chosen formula off the front, listed last, is not on it.
            on_front = _selection.on_front(self.pareto_front_)
            self._equations = equations_table(self.pareto_front_, self._feature_names(), self.sympy, on_front)
        return self._equations

    def save_model(self, path):
        """Writes the fit as a JSON model file; ``vorn_sr.load_model`` reads it, running no code."""
        from vorn_sr._model_format import write_model

        write_model(self, path)

    def plot_front(self, ax=None):
        """Draws the front, error (log axis) against complexity; see ``vorn_sr._plot.plot_front``."""
        from vorn_sr._plot import plot_front

        return plot_front(self, ax)

    # -- scikit-learn plumbing ---------------------------------------------

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = False
        tags.target_tags.single_output = True
        tags.target_tags.multi_output = False
        # Without a time budget the search is deterministic; with one, how far
        # it gets depends on the machine's speed.
        tags.non_deterministic = self.max_time is not None
        return tags

    def _more_tags(self):  # the tag interface of scikit-learn < 1.6
        return {"allow_nan": False, "multioutput": False, "non_deterministic": self.max_time is not None}

    def __sklearn_clone__(self):
        # A client is a live connection: clones share it rather than copy it
        # (a deep copy of its sockets fails).
        from sklearn.base import clone

        params = self.get_params(deep=False)
        client = params.pop("client", None)
        return type(self)(**{name: clone(value, safe=False) for name, value in params.items()}, client=client)

    def __getstate__(self):
        state = dict(super().__getstate__())
        # A client is a live connection: it does not travel with the model.
        if state.get("client") is not None:
            state["client"] = None
        # The warm-start state is a cache of the search, megabytes at deep
        # levels: a loaded estimator starts its next fit afresh.
        state.pop("_search_state", None)
        state[_PICKLE_VERSION_KEY] = _PICKLE_VERSION
        return state

    def __setstate__(self, state):
        state = dict(state)
        version = state.pop(_PICKLE_VERSION_KEY, _PICKLE_VERSION)
        if not isinstance(version, int) or version > _PICKLE_VERSION:
            raise ValueError(
                f"This VornRegressor was pickled in format version {version!r}, but this "
                f"vorn_sr reads formats up to version {_PICKLE_VERSION}; upgrade vorn_sr to load it."
            )
        # Estimators pickled before strategies existed searched with the level
        # search: a refit of one keeps doing so. Nor had they the later settings.
        for name, before in (("strategy", "levels"), ("operators", None), ("checkpoint", None), ("warm_start", False)):
            state.setdefault(name, before)
        # Fitted before formulas had to be real on the data: refits keep
        # allowing complex intermediates.
        state.setdefault("allow_complex", True)
        super().__setstate__(state)
