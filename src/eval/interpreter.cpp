/*
 * Compiles a token sequence once into a flat list of stack-machine steps, then evaluates those
 * steps at as many points as needed. compile walks the tokens while tracking the stack height:
 * this checks that they form one formula, records the deepest stack and the highest variable read,
 * and resolves each operator to its call. run executes the steps on a caller-owned stack, with or
 * without the value limit, and eval_real does the same in doubles. A compile that stops early
 * leaves well_formed_ false, so every later evaluation yields no value.
 */
#include "eval/interpreter.hpp"

#include <algorithm>
#include <string>

#include "core/internal_error.hpp"

namespace vorn {

// Every field is reset first, so a reused object keeps nothing from its previous formula, even
// when the loop below returns early.
void CompiledFormula::compile(std::span<const Token> tokens, OperatorTable operators) {
    steps_.clear();
    depth_ = 0;
    inputs_needed_ = 0;
    well_formed_ = false;
    real_ready_ = true;
    // Values on the stack after each step. For x 2 + the heights are 1, 2, 1, so depth_ becomes 2
    // and well_formed_ true.
    std::size_t height = 0;
    for (const Token& token : tokens) {
        Step step;
        switch (token.kind) {
            case TokenKind::ComplexConst:
                step.value = token.value;
                break;
            case TokenKind::RealConst:
                step.value = Complex{token.value.re, 0.0};
                break;
            case TokenKind::Var:
                step.kind = StepKind::Var;
                step.index = token.var_index;
                // For var_index 2 this gives 3, so run rejects a row of fewer than three values
                // once, up front, instead of checking at each Var step.
                inputs_needed_ = std::max<std::size_t>(inputs_needed_, token.var_index + std::size_t{1});
                break;
            case TokenKind::Param:
                step.kind = StepKind::Param;
                step.index = token.param_slot;
                // The default is kept even when params will supply the slot, because eval_real and
                // the real_ready_ test below read it.
                step.value = token.value;
                break;
            case TokenKind::Op: {
                // The checks run in the order evaluation once met them, so a
                // sequence that went wrong earlier stays without a value.
                if (height < token.arity) return;
                if (token.op_id >= operators.size())
                    throw InternalError("operator id " + std::to_string(token.op_id) +
                                        " is outside the operator table");
                const Operator& op = *operators[token.op_id];
                if (token.arity < op.arity())
                    throw InternalError("operator " + std::string(op.name()) + " received too few operands");
                step.kind = StepKind::Apply;
                step.operands = token.arity;
                step.call.emplace(op);
                real_ready_ = real_ready_ && step.call->has_real();
                // The operator consumes its operands here; the ++height after the switch counts
                // its result.
                height -= token.arity;
                break;
            }
        }
        // Steps built for Var and Op leave value as constructed, so in effect this tests constants
        // and parameter defaults.
        real_ready_ = real_ready_ && step.value.im == 0.0;
        steps_.push_back(step);
        ++height;
        depth_ = std::max(depth_, height);
    }
    // Leftover values also make the sequence malformed: "x y" ends at height 2 and has no value
    // anywhere.
    well_formed_ = height == 1;
}

namespace {

// These overloads let run push a Var from a complex or a real row through one template.
Complex as_complex(Complex v) { return v; }
Complex as_complex(double v) { return real_complex(v); }

}  // namespace

template <bool Bounded, class Input>
std::optional<Complex> CompiledFormula::run(std::span<const Input> inputs, std::span<const Complex> params,
                                            std::vector<Complex>& stack) const {
    // The size test here is what lets the Var steps below index inputs without checking.
    if (!well_formed_ || inputs.size() < inputs_needed_) return std::nullopt;
    // After this, no push can run past the buffer, because depth_ bounds the height at every step.
    if (stack.size() < depth_) stack.resize(depth_);
    Complex* const bottom = stack.data();
    Complex* top = bottom;  // one past the topmost value
    for (const Step& step : steps_) {
        switch (step.kind) {
            case StepKind::Push:
                *top++ = step.value;
                break;
            case StepKind::Var:
                *top++ = as_complex(inputs[step.index]);
                break;
            case StepKind::Param:
                *top++ = step.index < params.size() ? params[step.index] : step.value;
                break;
            case StepKind::Apply: {
                // The operands are the top of the stack, read in place; the
                // value replaces them.
                Complex* const base = top - step.operands;
                Complex value;
                // An operator with no value here ends the whole evaluation with no value.
                if (!(*step.call)(base, value)) return std::nullopt;
                if constexpr (Bounded) {
                    // Only eval_unbounded runs with Bounded false, so it alone lets an oversized
                    // intermediate through.
                    if (!within_value_limit(value)) return std::nullopt;
                }
                *base = value;
                top = base + 1;
                break;
            }
        }
    }
    // A well-formed sequence ends with exactly one value, at the bottom slot.
    return *bottom;
}

std::optional<Complex> CompiledFormula::eval(std::span<const Complex> inputs, std::span<const Complex> params,
                                             std::vector<Complex>& stack) const {
    return run<true>(inputs, params, stack);
}

CompiledFormula::RealOutcome CompiledFormula::eval_real(std::span<const double> inputs, double& out,
                                                        std::vector<double>& stack) const {
    // Tested before well-formedness: OffAxis sends the caller to the complex eval, which gives its
    // own answer for a malformed sequence.
    if (!real_ready_) return RealOutcome::OffAxis;
    if (!well_formed_ || inputs.size() < inputs_needed_) return RealOutcome::Undefined;
    if (stack.size() < depth_) stack.resize(depth_);
    double* const bottom = stack.data();
    double* top = bottom;
    for (const Step& step : steps_) {
        switch (step.kind) {
            case StepKind::Push:
            // Parameters always take their defaults here; the real part is exact because
            // real_ready_ requires a zero imaginary part.
            case StepKind::Param:
                *top++ = step.value.re;
                break;
            case StepKind::Var:
                *top++ = inputs[step.index];
                break;
            case StepKind::Apply: {
                double* const base = top - step.operands;
                double value = 0.0;
                // A real kernel's refusal means OffAxis, not Undefined: the complex evaluation may
                // still find a value.
                if (!step.call->real(base, value)) return RealOutcome::OffAxis;
                if (!within_value_limit(Complex{value, 0.0})) return RealOutcome::Undefined;
                *base = value;
                top = base + 1;
                break;
            }
        }
    }
    out = *bottom;
    return RealOutcome::Value;
}

std::optional<Complex> CompiledFormula::eval(std::span<const double> inputs, std::span<const Complex> params,
                                             std::vector<Complex>& stack) const {
    return run<true>(inputs, params, stack);
}

std::optional<Complex> CompiledFormula::eval_unbounded(std::span<const double> inputs,
                                                       std::vector<Complex>& stack) const {
    // The empty span makes every Param take its default.
    return run<false>(inputs, std::span<const Complex>{}, stack);
}

std::optional<Complex> eval_internal(std::span<const Token> tokens, std::span<const Complex> inputs,
                                     std::span<const Complex> params, OperatorTable operators,
                                     std::vector<Complex>& stack) {
    // This compiles anew on every call.
    return CompiledFormula(tokens, operators).eval(inputs, params, stack);
}

std::optional<Complex> eval_internal(std::span<const Token> tokens, std::span<const double> inputs,
                                     std::span<const Complex> params, OperatorTable operators,
                                     std::vector<Complex>& stack) {
    return CompiledFormula(tokens, operators).eval(inputs, params, stack);
}

std::optional<Complex> eval(const Expression& expression, std::span<const Complex> inputs,
                            OperatorTable operators) {
    return eval_with_params(expression, inputs, {}, operators);
}

std::optional<Complex> eval_with_params(const Expression& expression,
                                        std::span<const Complex> inputs,
                                        std::span<const Complex> params, OperatorTable operators) {
    std::vector<Complex> stack;
    return eval_internal(expression.tokens, inputs, params, operators, stack);
}

}  // namespace vorn
