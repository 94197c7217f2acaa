// Row weights: whole weights act as repeated rows, in the error a search
// scores by and in every constant fit, whichever source of values and solver
// run; a weight of zero drops its row.

#include <cmath>
#include <vector>

#include "engine/fitting/refine.hpp"
#include "engine/scoring/scoring.hpp"
#include "test_support.hpp"

namespace vorn {
namespace {

using namespace vorn::test;
using namespace vorn::op_ids;

using Rows = std::vector<std::vector<double>>;

struct Data {
    Samples rows;
    std::vector<double> ys;
};

// Twelve noisy rows of 1.3·x + 0.2, weighted (mean one) or repeated by the
// same whole weights.
const std::vector<double> kWeights = {3, 0, 1, 2, 0, 1, 1, 3, 0, 1, 0, 0};

Data make(bool weighted) {
    Data d;
    Rows raw;
    for (std::size_t k = 0; k < kWeights.size(); ++k) {
        const double x = 0.5 + 0.125 * static_cast<double>(k);
        const double y = 1.3 * x + 0.2 + 0.3 * std::sin(7.0 * static_cast<double>(k));
        const int copies = weighted ? 1 : static_cast<int>(kWeights[k]);
        for (int c = 0; c < copies; ++c) {
            raw.push_back({x});
            d.ys.push_back(y);
        }
    }
    d.rows = Samples::from_rows(raw);
    if (weighted) d.rows.set_weights(kWeights);
    return d;
}

// C·x + C, and exp(C·x) + C, whose fit leaves the real axis nowhere.
const std::vector<Token> kLine = {param(0, {1.0, 0.0}), var(0), op(Times), param(1, {0.0, 0.0}), op(Plus)};
const std::vector<Token> kExp = {param(0, {0.5, 0.0}), var(0), op(Times), op(Exp), param(1, {0.0, 0.0}),
                                 op(Plus)};

// The same rows without their weights.
Data unweighted() {
    Data d = make(true);
    Rows raw;
    for (std::size_t k = 0; k < d.rows.size(); ++k) raw.push_back({d.rows.row(k)[0]});
    d.rows = Samples::from_rows(raw);
    return d;
}

TEST(Weights, ErrorsAreThoseOfRepeatedRows) {
    const Data weighted = make(true), repeated = make(false), bare = unweighted();
    for (const auto& tokens : {kLine, kExp}) {
        const Expression e = expr(tokens);
        for (const bool real : {false, true}) {
            const double w = compute_raw_error(e, weighted.rows, weighted.ys, ops(), 0.0, 0.5, real);
            const double r = compute_raw_error(e, repeated.rows, repeated.ys, ops(), 0.0, 0.5, real);
            EXPECT_NEAR(w, r, 1e-14 * r) << real;
            EXPECT_GT(std::fabs(w - compute_raw_error(e, bare.rows, bare.ys, ops(), 0.0, 0.5, real)), 1e-3 * r);
        }
    }
}

TEST(Weights, FitsAreThoseOfRepeatedRowsOnEverySourceAndSolver) {
    const Data weighted = make(true), repeated = make(false), bare = unweighted();
    const ValueSource sources[] = {{true, true}, {true, false}, {false, false}};
    for (const auto& tokens : {kLine, kExp}) {
        for (const bool lm : {false, true}) {
            for (const ValueSource& source : sources) {
                SCOPED_TRACE(::testing::Message() << "lm " << lm << " tape " << source.tape << " real "
                                                  << source.real_axis << " tokens " << tokens.size());
                const auto fit = [&](const Data& d, std::vector<double>& p) {
                    p.clear();
                    for (const Token& t : tokens)
                        if (t.kind == TokenKind::Param) p.push_back(t.value.re);
                    return lm ? fit_values_lm(tokens, d.rows, d.ys, 0.0, 0.5, ops(), 50, source, 0.0, p)
                              : refine_values(tokens, d.rows, d.ys, 0.0, 0.5, ops(), 200, source, p);
                };
                std::vector<double> pw, pr, pu;
                const RefinedError ew = fit(weighted, pw), er = fit(repeated, pr);
                fit(bare, pu);
                EXPECT_NEAR(ew.error, er.error, 1e-9 * er.error);
                for (std::size_t j = 0; j < pw.size(); ++j) {
                    EXPECT_NEAR(pw[j], pr[j], 1e-6 * (1.0 + std::fabs(pr[j]))) << j;
                    // Ignoring the weights would land elsewhere.
                    EXPECT_GT(std::fabs(pu[j] - pr[j]), 1e-3) << j;
                }
            }
        }
    }
}

}  // namespace
}  // namespace vorn
