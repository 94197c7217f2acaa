/*
 * Moves search states between Python bytes and the engine. to_checkpoint decodes bytes into a
 * SearchCheckpoint against the shared built-in operator registry. _resume_problem combines a
 * decoded state with a searcher's configuration, its engine settings and a feature count, and asks
 * resume_problem whether a search could continue from that state.
 */
#include "python/search_state.hpp"

#include <string>

#include "engine/search/resume.hpp"
#include "python/arguments.hpp"
#include "python/engine_settings.hpp"
#include "python/errors.hpp"
#include "python/searcher_type.hpp"

namespace vorn::python {

bool to_checkpoint(PyObject* object, std::optional<SearchCheckpoint>& out) {
    if (!PyBytes_Check(object)) {
        PyErr_SetString(PyExc_TypeError, "a search state must be bytes");
        return false;
    }
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(object));
    std::string problem;
    // The state is always read against the shared built-in operators, not against any searcher's
    // registry.
    out = decode_checkpoint({data, static_cast<std::size_t>(PyBytes_GET_SIZE(object))},
                            *OperatorRegistry::shared_builtins(), problem);
    if (!out) {
        PyErr_SetString(PyExc_ValueError, ("The checkpoint is malformed: " + problem + ".").c_str());
        return false;
    }
    return true;
}

PyObject* resume_problem_of(PyObject*, PyObject* args, PyObject* kwargs) {
    return guarded([&]() -> PyObject* {
        static const char* const names[] = {"searcher", "state", "n_features", "engine", nullptr};
        PyObject *searcher = nullptr, *state = nullptr, *n_features = nullptr, *engine = nullptr;
        if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O!OO|O:_resume_problem", keywords(names),
                                         searcher_type(), &searcher, &state, &n_features, &engine))
            return nullptr;
        SearchConfig config = config_of(searcher);
        std::size_t n_vars = 0;
        std::optional<SearchCheckpoint> checkpoint;
        // Engine settings are applied before the check because resume_problem compares the state
        // with the whole configuration; the checkpoint tests show a deepening state refused under
        // a plain levels configuration.
        if (!to_engine_settings(engine, config.engine) || !to_size(n_features, "n_features", n_vars) ||
            !to_checkpoint(state, checkpoint))
            return nullptr;
        const auto problem = resume_problem(*checkpoint, config, n_vars);
        // An empty answer means the search can continue, and it is returned as None.
        if (!problem) Py_RETURN_NONE;
        return utf8_str(*problem);
    });
}

}  // namespace vorn::python
