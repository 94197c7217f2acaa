#pragma once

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

// The same check one row at a time, for callers that evaluate the rows
// themselves and check only the rows their own evaluation leaves open. The
// tokens must outlive it.
class RowRealCheck {
public:
    RowRealCheck(std::span<const Token> tokens, OperatorTable operators);
    // False when no row can be real: a complex constant, or an operator
    // outside the table.
    bool possible() const { return possible_; }
    // Whether every value the formula computes at this row is real (possible()
    // assumed).
    bool row(std::span<const double> row);

private:
    std::span<const Token> tokens_;
    std::vector<OperatorCall> calls_;  // the operators in the order the tokens apply them
    std::vector<Complex> stack_;
    bool possible_ = true;
};

}  // namespace vorn
