#pragma once

#include <span>

#include "core/expression.hpp"
#include "core/samples.hpp"
#include "ops/operator.hpp"

namespace vorn {

// Whether the formula stays on the real axis at every row: every constant is
// real and every operator's value, computed as the search computes it, is
// real to within rounding (no arcsine of 30, no square root or logarithm of a
// negative number; the arcsine of 0.5 with an imaginary part of 1e-17 is
// real). A row where the formula has no value tells nothing past that point;
// tokens that are not one formula are not real.
bool stays_real(std::span<const Token> tokens, const Samples& rows, OperatorTable operators);

}  // namespace vorn
