#pragma once

#include <span>

#include "core/expression.hpp"
#include "core/samples.hpp"
#include "ops/operator.hpp"

namespace vorn {

// Whether the formula stays on the real axis at every row: every constant is
// real and every operator's value is real (no arcsine of 30, no square root or
// logarithm of a negative number). A row where the formula has no value is
// no evidence either way; a formula whose tokens are not one formula has
// no values and counts as real.
bool stays_real(std::span<const Token> tokens, const Samples& rows, OperatorTable operators);

}  // namespace vorn
