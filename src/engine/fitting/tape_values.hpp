#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/complex.hpp"
#include "core/samples.hpp"
#include "core/token.hpp"
#include "engine/fitting/value_sources.hpp"
#include "eval/formula_tape.hpp"
#include "eval/interpreter.hpp"
#include "ops/operator.hpp"

namespace vorn::fitting_detail {

// Buffers larger than this are released after use rather than kept per thread.
inline constexpr std::size_t kKeepBytes = std::size_t{16} << 20;

// What a row's stored values allow.
enum class RowState : std::uint8_t {
    Complete,    // every node evaluated at the current parameters
    Incomplete,  // a node depending on a parameter was undefined there
    Dead,        // a node without parameters is undefined: no values can help
};

// Rows are evaluated in blocks, one node at a time across the block.
inline constexpr std::size_t kBlock = 32;
static_assert(kBlock == FormulaTape::kRealBlock, "complex and real blocks hold the same rows");

// Per-thread buffers of the tape refinement, reused across candidates.
struct TapeScratch {
    FormulaTape tape;
    // Complex values, rows × nodes; on the real axis only the rows that
    // leave it are held here, in row order, one slot each.
    std::vector<Complex> base, trial_values, work;
    std::vector<RowState> state;
    std::vector<std::uint8_t> complete;  // per slot: state == Complete, as the tape's row mask
    std::vector<Complex> params;
    std::array<Complex, kBlock> moved;
    std::array<std::uint8_t, kBlock> moved_defined;
    std::array<std::uint8_t, kBlock> alive;
    std::vector<double> columns, row_jac;  // a block's Jacobian columns, and one row of them
    // On the real axis: blocks of nodes × kBlock real parts; per row whether
    // it is held there, and its complex slot where not; per block its first
    // slot.
    std::vector<double> real_base, real_trial;
    std::vector<std::uint8_t> on_axis;
    std::vector<std::uint32_t> slot, block_slots;
    // Per row, as a FormulaTape row state: kRowReal where the row is on the
    // axis and complete, for the Jacobian columns; and where it is on the
    // axis and not dead, for trials.
    std::vector<std::uint8_t> real_complete, real_alive, axis_mask;
    std::vector<std::uint8_t> block_clean;  // per block: no slots, every row complete
    std::vector<double> trial_params;
    std::array<double, kBlock> real_moved;
    std::array<std::uint8_t, kBlock> real_rows, real_moved_rows;
    // A block's trial predictions: the value, and whether there is one
    // (a FormulaTape row state; kRowOffAxis: evaluate the row whole).
    std::array<double, kBlock> trial_root;
    std::array<std::uint8_t, kBlock> trial_has;
    // One block's column: each row's base and moved prediction.
    std::array<double, kBlock> column_base, column_moved;
    // The rows of a trial that left the real axis, in row order, and every
    // node's complex value on each; accepted, they join the slots (the new
    // layout is built in `resorted`).
    std::vector<std::uint32_t> left_rows;
    std::vector<Complex> left_values, resorted;
    // Whole evaluation of single rows that leave the real axis.
    CompiledFormula formula;
    std::vector<Complex> stack, perturbed;

    void release_if_large() {
        if (base.capacity() * sizeof(Complex) > kKeepBytes) {
            std::vector<Complex>().swap(base);
            std::vector<Complex>().swap(trial_values);
        }
        if (real_base.capacity() * sizeof(double) > kKeepBytes) {
            std::vector<double>().swap(real_base);
            std::vector<double>().swap(real_trial);
        }
        if ((resorted.capacity() + left_values.capacity()) * sizeof(Complex) > kKeepBytes) {
            std::vector<Complex>().swap(resorted);
            std::vector<Complex>().swap(left_values);
        }
    }
};

inline TapeScratch& tape_scratch() {
    thread_local TapeScratch scratch;
    return scratch;
}

// The same values from the compiled tape, every node's value kept per row.
// A row whose values all stay on the real axis keeps their real parts alone,
// computed by the operators' real kernels a block of rows at a time; a row
// where one may leave the axis, or that a node with parameters leaves
// undefined, keeps complex values. A trial that takes a row off the axis
// evaluates that row as complex; accepted, the row joins the complex ones.
class TapeValues {
public:
    TapeValues(TapeScratch& s, const Samples& rows, std::span<const Token> tokens, OperatorTable operators,
               bool real_axis)
        : s_(s),
          rows_(rows),
          tokens_(tokens),
          operators_(operators),
          width_(s.tape.size()),
          root_(s.tape.root()),
          real_(real_axis && s.tape.real_ready()) {}

    // Every row fully evaluated where it can be.
    void start(std::span<const double> p) {
        if (real_)
            start_real(p);
        else
            start_complex(p);
    }

    std::optional<Complex> start_value(std::size_t k) const {
        if (s_.state[k] != RowState::Complete) return std::nullopt;
        if (!real_) return s_.base[k * width_ + root_];
        if (s_.on_axis[k]) return Complex{real_root(s_.real_base, k), 0.0};
        return s_.base[s_.slot[k] * width_ + root_];
    }

    // The moved values come from recomputing only the ancestors of each
    // parameter on the stored values.
    void accumulate(std::span<const double> p, std::span<const double> targets, std::span<double> d,
                    std::span<double> g) {
        const std::size_t n = p.size(), count = targets.size();
        std::fill(d.begin(), d.end(), 0.0);
        std::fill(g.begin(), g.end(), 0.0);
        load_params(p, s_.params);
        const std::span<const double> root = rows_.root_weights();
        for (std::size_t begin = 0; begin < count; begin += kBlock) {
            const std::size_t rows = std::min(kBlock, count - begin);
            for (std::size_t j = 0; j < n; ++j) {
                column(begin, rows, j, p[j] + kStep);
                if (root.empty()) {
                    for (std::size_t r = 0; r < rows; ++r) {
                        const double base = s_.column_base[r], moved = s_.column_moved[r];
                        const double residual = base - targets[begin + r];
                        const double jac = (moved - base) / kStep;
                        d[j] += jac * jac;
                        g[j] += jac * residual;
                    }
                } else {
                    for (std::size_t r = 0; r < rows; ++r) {
                        const double base = s_.column_base[r], moved = s_.column_moved[r];
                        const double residual = (base - targets[begin + r]) * root[begin + r];
                        const double jac = (moved - base) / kStep * root[begin + r];
                        d[j] += jac * jac;
                        g[j] += jac * residual;
                    }
                }
            }
        }
    }

    void normal_equations(std::span<const double> p, std::span<const double> steps,
                          std::span<const double> targets, std::span<double> a, std::span<double> g) {
        const std::size_t n = p.size(), count = targets.size();
        std::fill(a.begin(), a.end(), 0.0);
        std::fill(g.begin(), g.end(), 0.0);
        load_params(p, s_.params);
        s_.columns.resize(n * kBlock);
        s_.row_jac.resize(n);
        const std::span<const double> root = rows_.root_weights();
        for (std::size_t begin = 0; begin < count; begin += kBlock) {
            const std::size_t rows = std::min(kBlock, count - begin);
            for (std::size_t j = 0; j < n; ++j) {
                column(begin, rows, j, p[j] + steps[j]);
                for (std::size_t r = 0; r < rows; ++r)
                    s_.columns[j * kBlock + r] = (s_.column_moved[r] - s_.column_base[r]) / steps[j];
            }
            for (std::size_t r = 0; r < rows; ++r) {
                const std::size_t k = begin + r;
                const auto value = start_value(k);
                const double base = value ? value->re : 0.0;
                for (std::size_t j = 0; j < n; ++j) s_.row_jac[j] = s_.columns[j * kBlock + r];
                if (root.empty()) {
                    add_row(s_.row_jac, base - targets[k], a, g);
                } else {
                    for (double& entry : s_.row_jac) entry *= root[k];
                    add_row(s_.row_jac, (base - targets[k]) * root[k], a, g);
                }
            }
        }
    }

    void trial(std::span<const double> t) {
        load_params(t, s_.params);
        if (!real_) return;
        s_.trial_params.assign(t.begin(), t.end());
        s_.left_rows.clear();
    }

    // A block of rows is evaluated when its first row is asked for.
    std::optional<Complex> trial_value(std::size_t k) {
        const std::size_t r = k % kBlock;
        if (real_) {
            if (r == 0) trial_block(k);
            if (s_.trial_has[r] == FormulaTape::kRowReal) return Complex{s_.trial_root[r], 0.0};
            return trial_value_off(k, r);
        }
        if (r == 0) {
            block_values_ = s_.trial_values.data() + k * width_;
            const std::size_t block = std::min(kBlock, rows_.size() - k);
            for (std::size_t i = 0; i < block; ++i) s_.alive[i] = s_.state[k + i] != RowState::Dead;
            s_.tape.eval_dynamic_rows(s_.params, block_values_, block, s_.alive.data());
        }
        if (!s_.alive[r]) return std::nullopt;
        return block_values_[r * width_ + root_];
    }

    // The trial values are the next base values, on every row.
    std::span<const double> weights() const { return rows_.weights(); }

    void accept() {
        if (real_ && !s_.left_rows.empty()) {
            accept_left_rows();
            return;
        }
        std::swap(s_.base, s_.trial_values);
        if (real_) std::swap(s_.real_base, s_.real_trial);
        std::fill(s_.state.begin(), s_.state.end(), RowState::Complete);
        std::fill(s_.complete.begin(), s_.complete.end(), 1);
        if (real_) accepted_masks();
    }

private:
    void start_complex(std::span<const double> p) {
        const FormulaTape& tape = s_.tape;
        const std::size_t count = rows_.size();
        s_.base.resize(count * width_);
        s_.trial_values.resize(count * width_);
        s_.state.resize(count);
        s_.complete.resize(count);
        load_params(p, s_.params);
        for (std::size_t begin = 0; begin < count; begin += kBlock) {
            const std::size_t block = std::min(kBlock, count - begin);
            Complex* values = s_.base.data() + begin * width_;
            for (std::size_t r = 0; r < block; ++r) {
                s_.alive[r] = tape.eval_static(rows_.row(begin + r), values + r * width_);
                s_.state[begin + r] = s_.alive[r] ? RowState::Incomplete : RowState::Dead;
            }
            tape.eval_dynamic_rows(s_.params, values, block, s_.alive.data());
            for (std::size_t r = 0; r < block; ++r) {
                if (s_.alive[r]) s_.state[begin + r] = RowState::Complete;
                s_.complete[begin + r] = s_.alive[r];
            }
        }
        // Nodes without parameters are the same in both buffers from here on.
        std::copy(s_.base.begin(), s_.base.end(), s_.trial_values.begin());
    }

    // Every row on the real axis where its values stay there, the others
    // evaluated as complex into slots of their own.
    void start_real(std::span<const double> p) {
        const FormulaTape& tape = s_.tape;
        const std::size_t count = rows_.size();
        const std::size_t blocks = (count + kBlock - 1) / kBlock;
        s_.real_base.resize(blocks * width_ * kBlock);
        s_.real_trial.resize(blocks * width_ * kBlock);
        s_.state.resize(count);
        s_.on_axis.resize(count);
        s_.slot.resize(count);
        s_.block_slots.resize(blocks + 1);
        load_params(p, s_.params);
        std::uint32_t slots = 0;
        for (std::size_t begin = 0; begin < count; begin += kBlock) {
            const std::size_t block = std::min(kBlock, count - begin);
            double* values = real_block(s_.real_base, begin);
            std::uint8_t* rows = s_.real_rows.data();
            std::fill(rows, rows + block, FormulaTape::kRowReal);
            tape.real_static_rows(rows_, begin, block, values, rows);
            for (std::size_t r = 0; r < block; ++r)
                s_.state[begin + r] = rows[r] == FormulaTape::kRowUndefined ? RowState::Dead : RowState::Incomplete;
            tape.real_dynamic_rows(p, values, block, rows);
            const std::uint32_t first = slots;
            s_.block_slots[begin / kBlock] = first;
            for (std::size_t r = 0; r < block; ++r) {
                const std::size_t k = begin + r;
                // A row undefined at a node with parameters is kept as
                // complex values too, for the complex tape's moved values.
                s_.on_axis[k] = rows[r] == FormulaTape::kRowReal || s_.state[k] == RowState::Dead;
                if (!s_.on_axis[k]) s_.slot[k] = slots++;
                if (rows[r] == FormulaTape::kRowReal) s_.state[k] = RowState::Complete;
            }
            if (slots == first) continue;
            // The block's rows off the axis, as complex values in their slots.
            s_.base.resize(slots * width_);
            Complex* complex_values = s_.base.data() + first * width_;
            for (std::size_t r = 0, i = 0; r < block; ++r) {
                if (s_.on_axis[begin + r]) continue;
                s_.alive[i] = tape.eval_static(rows_.row(begin + r), complex_values + i * width_);
                s_.state[begin + r] = s_.alive[i] ? RowState::Incomplete : RowState::Dead;
                ++i;
            }
            tape.eval_dynamic_rows(s_.params, complex_values, slots - first, s_.alive.data());
            for (std::size_t r = 0, i = 0; r < block; ++r) {
                if (s_.on_axis[begin + r]) continue;
                if (s_.alive[i]) s_.state[begin + r] = RowState::Complete;
                ++i;
            }
        }
        s_.block_slots[blocks] = slots;
        // Nodes without parameters are the same in both buffers from here on.
        for (std::size_t b = 0; b < blocks; ++b)
            tape.real_copy_static(s_.real_base.data() + b * width_ * kBlock, s_.real_trial.data() + b * width_ * kBlock);
        s_.base.resize(slots * width_);
        s_.trial_values.resize(slots * width_);
        std::copy(s_.base.begin(), s_.base.end(), s_.trial_values.begin());
        s_.complete.resize(slots);
        for (std::size_t k = 0; k < count; ++k)
            if (!s_.on_axis[k]) s_.complete[s_.slot[k]] = s_.state[k] == RowState::Complete;
        real_masks();
    }

    // After an accepted step every row is complete: the masks are on_axis.
    void accepted_masks() {
        std::copy(s_.axis_mask.begin(), s_.axis_mask.end(), s_.real_complete.begin());
        std::copy(s_.axis_mask.begin(), s_.axis_mask.end(), s_.real_alive.begin());
        for (std::size_t b = 0; b + 1 < s_.block_slots.size(); ++b)
            s_.block_clean[b] = s_.block_slots[b + 1] == s_.block_slots[b];
    }

    // The row masks and clean blocks that follow from on_axis and state.
    void real_masks() {
        const std::size_t count = rows_.size();
        s_.real_complete.resize(count);
        s_.real_alive.resize(count);
        s_.axis_mask.resize(count);
        s_.block_clean.assign((count + kBlock - 1) / kBlock, 1);
        for (std::size_t k = 0; k < count; ++k) {
            const bool on = s_.on_axis[k];
            s_.axis_mask[k] = on ? FormulaTape::kRowReal : FormulaTape::kRowUndefined;
            s_.real_complete[k] = on && s_.state[k] == RowState::Complete ? FormulaTape::kRowReal
                                                                          : FormulaTape::kRowUndefined;
            s_.real_alive[k] = on && s_.state[k] != RowState::Dead ? FormulaTape::kRowReal
                                                                   : FormulaTape::kRowUndefined;
            if (!on || s_.state[k] != RowState::Complete) s_.block_clean[k / kBlock] = 0;
        }
    }

    // A trial value that is missing, or is to be evaluated as complex: every
    // node of the row, kept in case the trial is accepted.
    [[gnu::noinline]] std::optional<Complex> trial_value_off(std::size_t k, std::size_t r) {
        if (s_.trial_has[r] == FormulaTape::kRowUndefined) return std::nullopt;
        const std::size_t at = s_.left_rows.size();
        s_.left_rows.push_back(static_cast<std::uint32_t>(k));
        s_.left_values.resize((at + 1) * width_);
        Complex* values = s_.left_values.data() + at * width_;
        if (!s_.tape.eval_static(rows_.row(k), values) || !s_.tape.eval_dynamic(s_.params, values))
            return std::nullopt;
        return values[root_];
    }

    // An accepted trial that took rows off the axis: its values become the
    // current ones as in accept(), and those rows join the complex slots,
    // which keep their row order within each block. The real parts are the
    // same whichever way a row is held, so nothing needs evaluating again.
    void accept_left_rows() {
        std::swap(s_.real_base, s_.real_trial);
        const std::size_t count = rows_.size(), blocks = s_.block_slots.size() - 1;
        s_.resorted.resize((s_.block_slots[blocks] + s_.left_rows.size()) * width_);
        std::uint32_t slots = 0;
        std::size_t next_left = 0;
        for (std::size_t b = 0; b < blocks; ++b) {
            s_.block_slots[b] = slots;
            for (std::size_t k = b * kBlock; k < std::min(count, (b + 1) * kBlock); ++k) {
                const Complex* from = nullptr;
                if (!s_.on_axis[k]) {
                    from = s_.trial_values.data() + s_.slot[k] * width_;
                } else if (next_left < s_.left_rows.size() && s_.left_rows[next_left] == k) {
                    from = s_.left_values.data() + next_left++ * width_;
                    s_.on_axis[k] = 0;
                } else {
                    continue;
                }
                std::copy(from, from + width_, s_.resorted.data() + slots * width_);
                s_.slot[k] = slots++;
            }
        }
        s_.block_slots[blocks] = slots;
        std::swap(s_.base, s_.resorted);
        s_.trial_values.assign(s_.base.begin(), s_.base.end());
        std::fill(s_.state.begin(), s_.state.end(), RowState::Complete);
        s_.complete.assign(slots, 1);
        real_masks();
    }

    // The trial predictions of the block starting at row `begin`.
    [[gnu::noinline]] void trial_block(std::size_t begin) {
        const std::size_t b = begin / kBlock, block = std::min(kBlock, rows_.size() - begin);
        const std::size_t first = s_.block_slots[b], slots = s_.block_slots[b + 1] - first;
        std::uint8_t* has = s_.trial_has.data();
        if (slots < block) {
            std::copy(s_.real_alive.begin() + begin, s_.real_alive.begin() + begin + block, has);
            double* values = real_block(s_.real_trial, begin);
            s_.tape.real_dynamic_rows(s_.trial_params, values, block, has);
            std::copy(values + root_ * kBlock, values + root_ * kBlock + block, s_.trial_root.begin());
        }
        if (slots == 0) return;
        for (std::size_t i = 0, at = begin; i < slots; ++at)
            if (!s_.on_axis[at]) s_.alive[i++] = s_.state[at] != RowState::Dead;
        Complex* values = s_.trial_values.data() + first * width_;
        s_.tape.eval_dynamic_rows(s_.params, values, slots, s_.alive.data());
        for (std::size_t r = 0, i = 0; r < block; ++r) {
            if (s_.on_axis[begin + r]) continue;
            has[r] = s_.alive[i] ? FormulaTape::kRowReal : FormulaTape::kRowUndefined;
            s_.trial_root[r] = values[i * width_ + root_].re;
            ++i;
        }
    }

    // The rows begin .. begin + rows of one block for column j, parameter j
    // moved to `moved`: column_base and column_moved receive each row's base
    // and moved prediction, 0 where a value is missing.
    void column(std::size_t begin, std::size_t rows, std::size_t j, double moved) {
        const Complex moved_param{moved, 0.0};
        if (!real_) {
            const Complex* values = s_.base.data() + begin * width_;
            s_.tape.eval_moved_rows(j, moved_param, values, rows, s_.complete.data() + begin, s_.moved.data(),
                                    s_.moved_defined.data());
            for (std::size_t r = 0; r < rows; ++r) {
                const std::size_t k = begin + r;
                const Complex* row_values = values + r * width_;
                double base = 0.0, at_moved = 0.0;
                if (s_.state[k] == RowState::Complete) {
                    base = row_values[root_].re;
                    at_moved = s_.moved_defined[r] ? s_.moved[r].re : 0.0;
                } else if (s_.state[k] == RowState::Incomplete) {
                    at_moved = moved_from_scratch(row_values, j, moved_param);
                }
                s_.column_base[r] = base;
                s_.column_moved[r] = at_moved;
            }
            return;
        }
        const std::size_t b = begin / kBlock;
        const std::size_t first = s_.block_slots[b], slots = s_.block_slots[b + 1] - first;
        const double* values = real_block(s_.real_base, begin);
        const double* root = values + root_ * kBlock;
        if (slots < rows)
            s_.tape.real_moved_rows(j, moved, values, rows, s_.real_complete.data() + begin, s_.real_moved.data(),
                                    s_.real_moved_rows.data());
        if (slots == 0 && s_.block_clean[b]) {
            // Every row on the axis and complete: the common case.
            for (std::size_t r = 0; r < rows; ++r) {
                s_.column_base[r] = root[r];
                s_.column_moved[r] = s_.real_moved_rows[r] == FormulaTape::kRowReal ? s_.real_moved[r]
                                                                                     : off_axis_moved(begin + r, j, moved);
            }
            return;
        }
        if (slots != 0)
            s_.tape.eval_moved_rows(j, moved_param, s_.base.data() + first * width_, slots,
                                    s_.complete.data() + first, s_.moved.data(), s_.moved_defined.data());
        for (std::size_t r = 0; r < rows; ++r) {
            const std::size_t k = begin + r;
            double base = 0.0, at_moved = 0.0;
            if (!s_.on_axis[k]) {
                const std::size_t i = s_.slot[k] - first;
                const Complex* row_values = s_.base.data() + s_.slot[k] * width_;
                if (s_.state[k] == RowState::Complete) {
                    base = row_values[root_].re;
                    at_moved = s_.moved_defined[i] ? s_.moved[i].re : 0.0;
                } else if (s_.state[k] == RowState::Incomplete) {
                    at_moved = moved_from_scratch(row_values, j, moved_param);
                }
            } else if (s_.state[k] == RowState::Complete) {
                base = root[r];
                at_moved = s_.real_moved_rows[r] == FormulaTape::kRowReal ? s_.real_moved[r]
                                                                          : off_axis_moved(k, j, moved);
            }
            s_.column_base[r] = base;
            s_.column_moved[r] = at_moved;
        }
    }

    // A complete row's moved prediction where the moved values did not stay
    // on the axis: undefined there (0), or to be evaluated whole.
    double off_axis_moved(std::size_t k, std::size_t j, double moved) {
        const std::uint8_t row = s_.real_moved_rows[k % kBlock];
        return row == FormulaTape::kRowOffAxis ? moved_whole_row(k, j, moved) : 0.0;
    }

    // The moved prediction of a row whose stored values stop at an undefined
    // node: the whole dynamic part is evaluated again with parameter j moved.
    double moved_from_scratch(const Complex* values, std::size_t j, Complex moved) {
        s_.work.assign(values, values + width_);
        const Complex kept = s_.params[j];
        s_.params[j] = moved;
        const bool defined = s_.tape.eval_dynamic(s_.params, s_.work.data());
        s_.params[j] = kept;
        return defined ? s_.work[root_].re : 0.0;
    }

    // Row k evaluated whole as complex values: what the complex tape holds
    // for those parameters.
    std::optional<Complex> whole_row(std::size_t k, std::span<const Complex> params) {
        if (!formula_compiled_) {
            s_.formula.compile(tokens_, operators_);
            formula_compiled_ = true;
        }
        return s_.formula.eval(rows_.row(k), params, s_.stack);
    }

    // The same with parameter j moved, as a Jacobian entry reads it.
    double moved_whole_row(std::size_t k, std::size_t j, double moved) {
        s_.perturbed = s_.params;
        s_.perturbed[j] = Complex{moved, 0.0};
        const auto value = whole_row(k, s_.perturbed);
        return value ? value->re : 0.0;
    }

    // The block of real values holding row k, and the root's value at row k.
    double* real_block(std::vector<double>& values, std::size_t k) const {
        return values.data() + (k / kBlock) * width_ * kBlock;
    }
    double real_root(const std::vector<double>& values, std::size_t k) const {
        return values[(k / kBlock) * width_ * kBlock + root_ * kBlock + k % kBlock];
    }

    TapeScratch& s_;
    const Samples& rows_;
    std::span<const Token> tokens_;
    OperatorTable operators_;
    std::size_t width_;
    std::size_t root_;
    bool real_;
    bool formula_compiled_ = false;  // s_.formula holds tokens_
    Complex* block_values_ = nullptr;  // the trial values of the block being read
};

}  // namespace vorn::fitting_detail
