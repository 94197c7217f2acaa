#pragma once

// The SearchResult type: one immutable result record per object.

#include <vector>

#include "python/pyref.hpp"
#include "result/search_result.hpp"

namespace vorn::python {

// Creates the type once per process; null with an exception set on failure.
PyTypeObject* create_result_type();
PyTypeObject* result_type();

// A new SearchResult object holding `result`.
PyObject* wrap_result(SearchResult&& result);
// A new list with one SearchResult object per result, in order.
PyObject* wrap_results(std::vector<SearchResult>&& results);

// _restore_result(data, /): the other half of SearchResult.__reduce__.
PyObject* restore_result(PyObject* module, PyObject* data);
// _result_from_postfix(tokens, error, /): a SearchResult from postfix tokens
// in the form of SearchResult._postfix (variables, fitted constants and
// operators), for results the package assembles itself (units).
PyObject* result_from_postfix(PyObject* module, PyObject* args);
// _predict(result, inputs, /): the result's values at the rows without the
// search's value limit, as native float64 bytes.
PyObject* predict_unbounded(PyObject* module, PyObject* args);
// _predict_real(result, inputs, /): (_predict's bytes, _real_on's verdict)
// in one pass over the rows.
PyObject* predict_checking_real(PyObject* module, PyObject* args);
// _real_on(result, inputs, /): whether every value the result computes at
// every row is real.
PyObject* real_on_rows(PyObject* module, PyObject* args);
// _real_rows(result, inputs, /): per row, whether every value the result
// computes there is real, as one byte (0 or 1) per row.
PyObject* real_rows_mask(PyObject* module, PyObject* args);

}  // namespace vorn::python
