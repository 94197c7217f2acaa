#pragma once

#include <cstdint>
#include <span>
#include <vector>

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

// The same judgement row by row: 1 where the formula stays on the real axis
// at that row, 0 where it does not. A row where the formula has no value
// (its prediction is NaN there anyway) counts as real up to that point, as
// in stays_real; a complex constant or tokens that are not one formula make
// every row 0.
std::vector<std::uint8_t> real_rows(std::span<const Token> tokens, const Samples& rows, OperatorTable operators);

}  // namespace vorn
