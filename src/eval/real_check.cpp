#include "eval/real_check.hpp"

#include <vector>

#include "eval/interpreter.hpp"

namespace vorn {

bool stays_real(std::span<const Token> tokens, const Samples& rows, OperatorTable operators) {
    // Real arithmetic stops with OffAxis at the first value that may leave
    // the axis; a complex constant or an operator without a real kernel stops
    // it at once, and both are off the axis here too.
    const CompiledFormula formula(tokens, operators);
    std::vector<double> stack;
    double value = 0.0;
    for (std::size_t k = 0; k < rows.size(); ++k)
        if (formula.eval_real(rows.row(k), value, stack) == CompiledFormula::RealOutcome::OffAxis) return false;
    return true;
}

}  // namespace vorn
