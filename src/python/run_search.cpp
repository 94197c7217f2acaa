/*
 * Implements the Python-callable _search: it checks and converts each argument into a search
 * configuration and a RunControl, runs Searcher::find_front on the calling thread, and returns the
 * front as a tuple. Progress lines and checkpoint bytes go to Python callables from inside the
 * search's ticks. An exception raised by either callable, or by a signal handler, is left pending
 * and makes should_stop true, so the search ends and that exception is returned instead of a
 * result. Arguments are checked in order before the search starts, and the first failure returns
 * null with the exception set.
 */
#include "python/run_search.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "facade/searcher.hpp"
#include "python/arguments.hpp"
#include "python/convert.hpp"
#include "python/engine_settings.hpp"
#include "python/errors.hpp"
#include "python/python_scorer.hpp"
#include "python/result_type.hpp"
#include "python/search_state.hpp"
#include "python/searcher_type.hpp"

namespace vorn::python {

namespace {

// Gives the string passed as the first argument to on_line; the return after the switch covers
// values outside the four enumerators.
const char* kind_name(ProgressKind kind) {
    switch (kind) {
        case ProgressKind::Start: return "start";
        case ProgressKind::Level: return "level";
        case ProgressKind::Progress: return "progress";
        case ProgressKind::ProgressEnd: return "end";
    }
    return "progress";
}

// None means no limit; anything else must be a positive number of seconds.
bool to_time_budget(PyObject* object, std::optional<std::chrono::nanoseconds>& out) {
    // Returns true without touching `out`, so an omitted argument and None both leave the run
    // without a budget.
    if (object == nullptr || object == Py_None) return true;
    double seconds = 0.0;
    if (!to_double(object, "max_time", seconds)) return false;
    // Written as !(seconds > 0.0) so that NaN, which fails every comparison, is refused along with
    // zero and negative values.
    if (!(seconds > 0.0)) {
        PyErr_SetString(PyExc_ValueError, "max_time must be a positive number of seconds, or None");
        return false;
    }
    // Beyond a century the budget cannot run out; the bound also keeps the
    // conversion to nanoseconds in range.
    constexpr double kNoLimit = 100.0 * 365.25 * 24 * 3600;
    // At or beyond the bound `out` stays empty, so max_time=1e10 (about 317 years) behaves exactly
    // like None.
    if (seconds < kNoLimit)
        out = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
    return true;
}

// Row weights for the search: one finite, non-negative number per row.
bool set_row_weights(PyObject* weights, Samples& rows) {
    // Any error from convert_to_vec is left set and passed on by returning false.
    std::vector<double> w;
    if (!convert_to_vec(weights, w)) return false;
    // The count is checked before the values, so 3 weights for 4 rows reports the count mismatch
    // even if one of the weights is negative.
    if (w.size() != rows.size()) {
        PyErr_Format(PyExc_ValueError, "weights has %zu entries for %zu rows", w.size(), rows.size());
        return false;
    }
    for (const double v : w) {
        if (!std::isfinite(v) || v < 0.0) {
            PyErr_SetString(PyExc_ValueError, "weights must be finite and non-negative");
            return false;
        }
    }
    // The weights move into rows only after every entry has passed, so a refused array leaves rows
    // unweighted.
    rows.set_weights(std::move(w));
    return true;
}

}  // namespace

PyObject* run_search(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"searcher", "inputs", "ys",     "max_time", "on_line",   "scorer",
                                            "engine",   "checkpoint", "resume", "weights", nullptr};
        PyObject *searcher = nullptr, *inputs = nullptr, *ys = nullptr, *max_time = nullptr, *on_line = nullptr,
                 *scorer = nullptr, *engine = nullptr, *checkpoint = nullptr, *resume = nullptr, *weights = nullptr;
        // "O!" requires searcher to be an instance of searcher_type(); searcher, inputs and ys are
        // required, and the seven arguments after "|" stay null when omitted.
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!OO|OOOOOOO:_search", keywords(names), searcher_type(),
                                         &searcher, &inputs, &ys, &max_time, &on_line, &scorer, &engine,
                                         &checkpoint, &resume, &weights))
            return nullptr;
        // A copy of the searcher's configuration, so the engine settings written into it below
        // leave the Searcher object unchanged.
        SearchConfig config = config_of(searcher);
        if (!to_engine_settings(engine, config.engine)) return nullptr;
        RunControl control;
        if (!to_time_budget(max_time, control.time_budget)) return nullptr;
        // None becomes null here so that the callable check and the sink choice each need only one
        // test.
        if (on_line == Py_None) on_line = nullptr;
        if (on_line != nullptr && !PyCallable_Check(on_line)) {
            PyErr_SetString(PyExc_TypeError, "argument 'on_line': must be callable or None");
            return nullptr;
        }
        if (checkpoint == Py_None) checkpoint = nullptr;
        if (checkpoint != nullptr && !PyCallable_Check(checkpoint)) {
            PyErr_SetString(PyExc_TypeError, "argument 'checkpoint': must be callable or None");
            return nullptr;
        }
        // Declared in this scope because control.resume points into it and must stay valid until
        // find_front returns.
        std::optional<SearchCheckpoint> state;
        if (resume != nullptr && resume != Py_None && !to_checkpoint(resume, state)) return nullptr;
        Samples rows;
        std::vector<double> y;
        if (!convert_to_samples(inputs, rows) || !convert_to_vec(ys, y)) return nullptr;
        if (weights != nullptr && weights != Py_None && !set_row_weights(weights, rows)) return nullptr;

        // Lines reach on_line on this thread, at the search's ticks. Once it
        // raises, nothing more is handed to it and the next tick stops the
        // search with that exception.
        SilentSink silent;
        // Once any exception is pending, no more lines are delivered, so the first exception is
        // the one kept; a failed string conversion or call leaves its own exception set, and
        // should_stop then reports it at the next tick.
        CallingThreadSink forward([on_line](ProgressKind kind, const std::string& text) {
            if (PyErr_Occurred()) return;
            PyRef line = PyRef::steal(utf8_str(text));
            if (!line) return;
            // The callable's return value is released at once; only whether it raised matters.
            PyRef ignored = PyRef::steal(PyObject_CallFunction(on_line, "sO", kind_name(kind), line.get()));
        });
        // Without on_line, lines go to a sink that drops them.
        control.sink = on_line != nullptr ? static_cast<ProgressSink*>(&forward) : &silent;
        // Called at each tick, so a pending exception from on_line, from checkpoint or from a
        // signal handler stops the search.
        control.should_stop = [] { return PyErr_Occurred() != nullptr || signal_check()(); };
        // The state after each level goes to checkpoint(bytes) on this thread;
        // once it raises (a write that failed, say), the search ends with
        // that exception.
        if (checkpoint != nullptr) {
            // Returns false when an exception is already pending, when the bytes object cannot be
            // made, or when checkpoint raises; whatever checkpoint returns is otherwise ignored.
            control.save_checkpoint = [checkpoint](const std::string& bytes) {
                if (PyErr_Occurred()) return false;
                PyRef data = PyRef::steal(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
                if (!data) return false;
                PyRef ignored = PyRef::steal(PyObject_CallOneArg(checkpoint, data.get()));
                return static_cast<bool>(ignored);
            };
        }
        // Points at the local optional, which lives until the function returns.
        if (state) control.resume = &*state;
        std::optional<PythonScorer> remote;
        if (scorer != nullptr && scorer != Py_None) {
            // remote lives until the function returns, so it outlasts find_front, which reaches it
            // through control.scorer.
            remote.emplace(scorer);
            control.scorer = &*remote;
        }
        auto outcome = Searcher(config).find_front(rows, y, control);
        // A pending Python exception wins over the engine's error, so a search stopped by on_line,
        // checkpoint or a signal reports that exception; only otherwise is the engine error
        // converted by map_error.
        if (!outcome) return PyErr_Occurred() ? nullptr : map_error(outcome.error());
        if (PyErr_Occurred()) return nullptr;  // on_line raised on the last line
        Searcher::Front& front = outcome.value();
        PyRef list = PyRef::steal(wrap_results(std::move(front.results)));
        // wrap_results leaves its exception set when it fails.
        if (!list) return nullptr;
        // Py_BuildValue's "O" takes its own reference, so PyRef releases the list's reference on
        // return and the tuple holds the only one; Py_True and Py_False get new references the
        // same way.
        return Py_BuildValue("(OnO)", list.get(), static_cast<Py_ssize_t>(front.levels_finished),
                             front.budget_exhausted ? Py_True : Py_False);
    });
}

}  // namespace vorn::python
