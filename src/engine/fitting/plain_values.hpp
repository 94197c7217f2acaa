/*
 * Supplies formula values and finite-difference derivatives to the fitting step loops by
 * evaluating the whole compiled formula once per row for each parameter set. The loop calls start
 * or trial to load a parameter vector into params_, then reads start_value or trial_value row by
 * row. Both read the same params_, so whichever load came last decides which values come back.
 * accumulate and normal_equations reload params_ from p and leave it there, replacing any trial.
 * Because every value is recomputed, accept has nothing to keep.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "core/complex.hpp"
#include "core/samples.hpp"
#include "core/token.hpp"
#include "engine/fitting/value_sources.hpp"
#include "eval/interpreter.hpp"
#include "ops/operator.hpp"

namespace vorn::fitting_detail {

// Every value from evaluating the whole formula on one row: the reference.
class PlainValues {
public:
    // The formula is compiled here once; params_ and perturbed_ are sized to the n constants the
    // loops pass in.
    PlainValues(std::span<const Token> tokens, const Samples& rows, OperatorTable operators,
                std::size_t n)
        : formula_(tokens, operators), rows_(rows), params_(n), perturbed_(n) {
    }

    void start(std::span<const double> p) { load_params(p, params_); }
    std::optional<Complex> start_value(std::size_t k) { return value_at(k, params_); }

    // Accumulating d and g row by row keeps each column's sums in row order
    // without storing the N × n Jacobian.
    void accumulate(std::span<const double> p, std::span<const double> targets, std::span<double> d,
                    std::span<double> g) {
        std::fill(d.begin(), d.end(), 0.0);
        std::fill(g.begin(), g.end(), 0.0);
        load_params(p, params_);
        const std::span<const double> root = rows_.root_weights();
        // Each row costs n + 1 evaluations: one at p and one for each moved parameter.
        for (std::size_t k = 0; k < targets.size(); ++k) {
            const double base = real_or_zero(value_at(k, params_));
            double residual = base - targets[k];
            // With weights the residual and the derivative are both scaled by √w, so d gathers
            // w·J² and g gathers w·J·r. Example: w = 4 (root 2) and J = 0.5 add 1 to d.
            if (!root.empty()) residual *= root[k];
            for (std::size_t j = 0; j < p.size(); ++j) {
                // Copied back from params_ each time, so only parameter j is moved.
                perturbed_ = params_;
                perturbed_[j] = Complex{p[j] + kStep, 0.0};
                const double moved = real_or_zero(value_at(k, perturbed_));
                // A forward difference with the fixed kStep, unlike normal_equations, which takes
                // one step per parameter from its caller.
                double jac = (moved - base) / kStep;
                if (!root.empty()) jac *= root[k];
                d[j] += jac * jac;
                g[j] += jac * residual;
            }
        }
    }

    // Builds the full n × n JᵀJ in a and Jᵀr in g: each sample's Jacobian row is formed in jac_
    // and then handed to add_row with its residual.
    void normal_equations(std::span<const double> p, std::span<const double> steps,
                          std::span<const double> targets, std::span<double> a, std::span<double> g) {
        const std::size_t n = p.size();
        std::fill(a.begin(), a.end(), 0.0);
        std::fill(g.begin(), g.end(), 0.0);
        load_params(p, params_);
        jac_.resize(n);
        const std::span<const double> root = rows_.root_weights();
        for (std::size_t k = 0; k < targets.size(); ++k) {
            const double base = real_or_zero(value_at(k, params_));
            for (std::size_t j = 0; j < n; ++j) {
                perturbed_ = params_;
                perturbed_[j] = Complex{p[j] + steps[j], 0.0};
                jac_[j] = (real_or_zero(value_at(k, perturbed_)) - base) / steps[j];
            }
            // Unweighted rows are passed as they are; weighted ones first have the Jacobian row
            // and the residual scaled by √w.
            if (root.empty()) {
                add_row(jac_, base - targets[k], a, g);
            } else {
                for (double& entry : jac_) entry *= root[k];
                add_row(jac_, (base - targets[k]) * root[k], a, g);
            }
        }
    }

    // This overwrites the loaded start values, so start_value now returns trial values as well.
    void trial(std::span<const double> t) { load_params(t, params_); }
    std::optional<Complex> trial_value(std::size_t k) { return value_at(k, params_); }
    // Nothing to commit: trial already left params_ at the accepted values.
    void accept() {}
    std::span<const double> weights() const { return rows_.weights(); }

private:
    // The formula's value at row k with these parameters.
    std::optional<Complex> value_at(std::size_t k, std::span<const Complex> params) {
        return formula_.eval(rows_.row(k), params, stack_);
    }

    CompiledFormula formula_;  // compiled once per refinement
    const Samples& rows_;
    std::vector<Complex> stack_;
    std::vector<Complex> params_;     // the parameters as complex values
    std::vector<Complex> perturbed_;  // the same with one of them moved by kStep
    std::vector<double> jac_;         // one row of the Jacobian
};

}  // namespace vorn::fitting_detail
