/*
 * Turns a search's scoring work into bytes and back, so that candidates can be scored in another
 * process. Each message starts with a four-byte magic and the format version. The data message
 * carries the config, samples, targets and optional weights; a level message carries one retained
 * level's formulas; a candidates message carries a chunk of candidate references; an outcomes
 * message carries their scores. On the receiving side, a ScoringWorkspace is built from the data,
 * then takes levels in order with add_level and scores chunks with score. It checks counts and
 * indices before it sizes anything by them. On the sending side, ShippingScorer::score_level
 * encodes what the other side lacks, submits the chunks, and waits in slices while it ticks the
 * stop signal.
 */
#include "engine/scoring/remote_scoring.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/byte_io.hpp"
#include "core/internal_error.hpp"
#include "core/parallel.hpp"
#include "engine/scoring/level_scorer.hpp"
#include "result/formula_codec.hpp"

namespace vorn {

namespace {

// Each message kind has its own tag, so open refuses bytes meant for another kind.
constexpr char kDataMagic[4] = {'V', 'S', 'D', 'T'};
constexpr char kLevelMagic[4] = {'V', 'S', 'L', 'V'};
constexpr char kCandidatesMagic[4] = {'V', 'S', 'C', 'A'};
constexpr char kOutcomesMagic[4] = {'V', 'S', 'O', 'C'};
// left (u32), right (u32), left level (u32), operator id (u16), arity (u8)
constexpr std::size_t kCandidateBytes = 4 + 4 + 4 + 2 + 1;
// An outcome is its flag byte, score and rank. decode_outcomes requires exactly count times this
// many bytes after the count.
constexpr std::size_t kOutcomeBytes = 1 + 8 + 8;
constexpr std::uint8_t kHasScore = 1, kRefined = 2;

// Every message starts with its magic and then the version; open reads them back in that order.
ByteWriter start(const char (&magic)[4]) {
    ByteWriter out;
    out.put_bytes(std::string_view(magic, 4));
    out.put(kScoringFormatVersion);
    return out;
}

// Checks the magic and the version; the reader then stands after them.
bool open(ByteReader& in, std::span<const std::uint8_t> bytes, const char (&magic)[4], const char* what,
          std::string& problem) {
    // Six bytes is the magic's 4 plus the 2 bytes of the version, which is read as a 16-bit value.
    if (bytes.size() < 6 || std::memcmp(bytes.data(), magic, 4) != 0) {
        problem = std::string("the bytes are not ") + what;
        return false;
    }
    in = ByteReader(bytes.subspan(4));
    const auto version = in.get<std::uint16_t>();
    if (version != kScoringFormatVersion) {
        problem = std::string(what) + " in format " + std::to_string(version) + ", but this vorn_sr reads format " +
                  std::to_string(kScoringFormatVersion) + " only";
        return false;
    }
    return true;
}

// AllComplex is set when real_fast_path is off, so that bytes without it
// keep the default.
enum ConfigFlag : std::uint8_t { Exhaustive = 1, Refine = 2, SeedConstant = 4, Reuse = 8, AllComplex = 16 };

// Writes the settings in a fixed order that get_config reads back field for field. The five
// booleans of SearchConfig share one flag byte.
void put_config(ByteWriter& out, const SearchConfig& c) {
    out.put(static_cast<std::uint64_t>(c.max_complexity));
    out.put(static_cast<std::uint64_t>(c.beam_width));
    out.put_double(c.complexity_penalty);
    out.put_double(c.alpha);
    out.put_double(c.l1_ratio);
    out.put_double(c.early_exit_threshold);
    out.put(static_cast<std::uint8_t>((c.exhaustive ? Exhaustive : 0) | (c.refine_constants ? Refine : 0) |
                                      (c.seed_constant_leaf ? SeedConstant : 0) |
                                      (c.reuse_computed_values ? Reuse : 0) |
                                      (c.real_fast_path ? 0 : AllComplex)));
    out.put(static_cast<std::uint64_t>(c.row_value_budget_bytes));
    const EngineSettings& e = c.engine;
    out.put(e.operator_mask);
    out.put(static_cast<std::uint8_t>(e.fit));
    out.put_double(e.relative_exit_threshold);
    out.put(static_cast<std::uint8_t>(e.scaled_ranking));
    out.put(static_cast<std::uint64_t>(e.deepening_rounds));
    out.put(static_cast<std::uint64_t>(e.first_round_beam));
    out.put(static_cast<std::uint8_t>(e.power_laws));
    out.put(static_cast<std::uint8_t>(e.constant_free_round));
    out.put(static_cast<std::uint8_t>(e.real_only));
    out.put(static_cast<std::uint8_t>(e.generic_fingerprints));
}

// Reads fields without checking the length; from_data checks the reader's overrun state after the
// rest has been read.
SearchConfig get_config(ByteReader& in) {
    SearchConfig c;
    c.max_complexity = in.get<std::uint64_t>();
    c.beam_width = in.get<std::uint64_t>();
    c.complexity_penalty = in.get_double();
    c.alpha = in.get_double();
    c.l1_ratio = in.get_double();
    c.early_exit_threshold = in.get_double();
    const auto flags = in.get<std::uint8_t>();
    c.exhaustive = flags & Exhaustive;
    c.refine_constants = flags & Refine;
    c.seed_constant_leaf = flags & SeedConstant;
    c.reuse_computed_values = flags & Reuse;
    c.real_fast_path = !(flags & AllComplex);
    c.row_value_budget_bytes = in.get<std::uint64_t>();
    EngineSettings& e = c.engine;
    // Operator bits outside kAllOperators are masked off. Any fit byte other than
    // Levenberg-Marquardt's becomes diagonal Gauss-Newton.
    e.operator_mask = in.get<std::uint32_t>() & kAllOperators;
    e.fit = in.get<std::uint8_t>() == static_cast<std::uint8_t>(FitMethod::LevenbergMarquardt)
                ? FitMethod::LevenbergMarquardt
                : FitMethod::DiagonalGaussNewton;
    e.relative_exit_threshold = in.get_double();
    e.scaled_ranking = in.get<std::uint8_t>() != 0;
    e.deepening_rounds = in.get<std::uint64_t>();
    e.first_round_beam = in.get<std::uint64_t>();
    e.power_laws = in.get<std::uint8_t>() != 0;
    e.constant_free_round = in.get<std::uint8_t>() != 0;
    e.real_only = in.get<std::uint8_t>() != 0;
    e.generic_fingerprints = in.get<std::uint8_t>() != 0;
    return c;
}

// Reads `count` doubles, refusing counts the bytes cannot hold before
// allocating anything.
bool get_doubles(ByteReader& in, std::uint64_t count, std::vector<double>& out) {
    // Dividing the remaining bytes by 8, instead of multiplying count by 8, cannot overflow. For
    // example, 100 bytes left allow at most 12 doubles.
    if (count > in.remaining() / 8) return false;
    out.resize(count);
    for (double& v : out) v = in.get_double();
    return true;
}

}  // namespace

// When every row has the first row's width, the rows are written as that width plus flat values.
// Otherwise each row is preceded by its own length. For example, rows of 3, 3 and 2 values are
// ragged, and carry 3, 3 and 2 before their values.
std::string encode_scoring_data(const Samples& samples, std::span<const double> targets,
                                const SearchConfig& config) {
    ByteWriter out = start(kDataMagic);
    put_config(out, config);
    const std::size_t width = samples.first_width();
    bool uniform = true;
    for (std::size_t i = 0; i < samples.size() && uniform; ++i) uniform = samples.row(i).size() == width;
    out.put(static_cast<std::uint64_t>(samples.size()));
    out.put(static_cast<std::uint8_t>(uniform));
    if (uniform) out.put(static_cast<std::uint32_t>(width));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto row = samples.row(i);
        if (!uniform) out.put(static_cast<std::uint32_t>(row.size()));
        for (const double v : row) out.put_double(v);
    }
    out.put(static_cast<std::uint64_t>(targets.size()));
    for (const double t : targets) out.put_double(t);
    // Row weights follow only when there are some, so unweighted data ship
    // the bytes they always did.
    if (samples.weighted()) {
        out.put(static_cast<std::uint64_t>(samples.weights().size()));
        for (const double w : samples.weights()) out.put_double(w);
    }
    return std::move(out).take();
}

// Each formula is its token count followed by its tokens; add_level requires that count to equal
// k.
std::string encode_level(std::size_t k, const Level& level) {
    ByteWriter out = start(kLevelMagic);
    out.put(static_cast<std::uint32_t>(k));
    out.put(static_cast<std::uint32_t>(level.size()));
    for (const Expression& e : level.expressions) {
        out.put(static_cast<std::uint32_t>(e.tokens.size()));
        encode_tokens(out, e.tokens);
    }
    return std::move(out).take();
}

// The fields are written in the order and sizes that kCandidateBytes counts and that score reads
// back.
std::string encode_candidates(std::size_t k, std::span<const CandidateRef> candidates) {
    ByteWriter out = start(kCandidatesMagic);
    out.put(static_cast<std::uint32_t>(k));
    out.put(static_cast<std::uint64_t>(candidates.size()));
    for (const CandidateRef& c : candidates) {
        out.put(c.left);
        out.put(c.right);
        out.put(c.left_level);
        out.put(c.op_id);
        out.put(c.arity);
    }
    return std::move(out).take();
}

std::string encode_outcomes(std::span<const CandidateOutcome> outcomes) {
    ByteWriter out = start(kOutcomesMagic);
    out.put(static_cast<std::uint64_t>(outcomes.size()));
    for (const CandidateOutcome& o : outcomes) {
        out.put(static_cast<std::uint8_t>((o.has_score ? kHasScore : 0) | (o.refined ? kRefined : 0)));
        out.put_double(o.score);
        out.put_double(o.rank);
    }
    return std::move(out).take();
}

bool decode_outcomes(std::span<const std::uint8_t> bytes, std::span<CandidateOutcome> out,
                     std::string& problem) {
    ByteReader in(bytes);
    if (!open(in, bytes, kOutcomesMagic, "candidate outcomes", problem)) return false;
    const auto count = in.get<std::uint64_t>();
    // Both the count and the exact byte length must match. A reply sized for another chunk, or
    // with trailing bytes, is refused before any outcome is written.
    if (count != out.size() || in.remaining() != count * kOutcomeBytes) {
        problem = "the outcomes do not match the candidates sent";
        return false;
    }
    for (CandidateOutcome& o : out) {
        const auto flags = in.get<std::uint8_t>();
        o.has_score = flags & kHasScore;
        o.refined = flags & kRefined;
        o.score = in.get_double();
        o.rank = in.get_double();
    }
    return true;
}

std::optional<ScoringWorkspace> ScoringWorkspace::from_data(std::span<const std::uint8_t> bytes,
                                                            std::string& problem) {
    ByteReader in(bytes);
    if (!open(in, bytes, kDataMagic, "search data", problem)) return std::nullopt;
    ScoringWorkspace w;
    w.config_ = get_config(in);
    const auto rows = in.get<std::uint64_t>();
    const bool uniform = in.get<std::uint8_t>() != 0;
    std::vector<double> values;
    // The row count must be at least 1 and is bounded by the remaining bytes before anything is
    // sized by it.
    bool ok = rows >= 1 && rows <= in.remaining();
    if (ok && uniform) {
        const auto width = in.get<std::uint32_t>();
        // The division checks that rows × width doubles fit in the bytes left without forming the
        // product. For example, 800 bytes and width 4 allow at most 25 rows. Width 0 skips the
        // division.
        ok = width <= kMaxVars && (width == 0 || rows <= in.remaining() / 8 / width) &&
             get_doubles(in, rows * width, values);
        if (ok) w.samples_ = Samples::matrix(std::move(values), rows, width);
    } else if (ok) {
        std::vector<std::size_t> offsets{0};
        for (std::uint64_t i = 0; ok && i < rows; ++i) {
            const auto length = in.get<std::uint32_t>();
            // Each row's length is checked against kMaxVars and the bytes left before its values
            // are read. The overrun check stops the loop on a truncated length.
            ok = length <= kMaxVars && length <= in.remaining() / 8 && !in.overrun();
            for (std::uint32_t j = 0; ok && j < length; ++j) values.push_back(in.get_double());
            offsets.push_back(values.size());
        }
        if (ok) w.samples_ = Samples::ragged(std::move(values), std::move(offsets));
    }
    // The targets are read only if the rows parsed, and there must be exactly one target per row.
    const auto targets = ok ? in.get<std::uint64_t>() : 0;
    ok = ok && targets == rows && get_doubles(in, targets, w.targets_) && !in.overrun();
    // Any bytes after the targets must be the weights block: one weight per row, each finite and
    // non-negative.
    if (ok && in.remaining() != 0) {
        std::vector<double> weights;
        const auto count = in.get<std::uint64_t>();
        ok = count == rows && get_doubles(in, count, weights) && !in.overrun() &&
             std::all_of(weights.begin(), weights.end(), [](double v) { return std::isfinite(v) && v >= 0.0; });
        if (ok) w.samples_.set_weights(std::move(weights));
    }
    // Anything left after the last block makes the data malformed.
    ok = ok && in.remaining() == 0;
    if (!ok) {
        problem = "the search data is truncated or malformed";
        return std::nullopt;
    }
    w.registry_ = OperatorRegistry::shared_builtins();
    // Slot 0 stays empty so that level k sits at index k, and add_level then expects level 1
    // first.
    w.levels_.resize(1);
    return w;
}

bool ScoringWorkspace::add_level(std::span<const std::uint8_t> bytes, std::string& problem) {
    ByteReader in(bytes);
    if (!open(in, bytes, kLevelMagic, "a retained level", problem)) return false;
    const auto k = in.get<std::uint32_t>();
    // Levels must arrive in order: the next accepted one is numbered levels_.size().
    if (k != levels_.size()) {
        problem = "level " + std::to_string(k) + " arrived after level " + std::to_string(levels_held());
        return false;
    }
    const auto count = in.get<std::uint32_t>();
    Level level;
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto tokens = in.get<std::uint32_t>();
        // A level-k formula has exactly k tokens; any other count is refused without decoding.
        auto formula = tokens == k ? decode_formula(in, tokens, *registry_, problem) : std::nullopt;
        if (!formula) {
            problem = "formula " + std::to_string(i) + " of level " + std::to_string(k) + " is malformed" +
                      (problem.empty() ? "" : ": " + problem);
            return false;
        }
        level.expressions.push_back(std::move(*formula));
    }
    if (in.overrun() || in.remaining() != 0) {
        problem = "level " + std::to_string(k) + " is truncated or padded";
        return false;
    }
    // The same stored values the driver keeps, within the same memory budget;
    // scores are identical with or without them.
    const std::size_t bytes_needed = RowValues::bytes_at_most(level.size(), samples_.size());
    // Values are stored only while the running total stays within the budget. With a 100-byte
    // budget already holding 60 bytes, a level needing 50 gets none, but a later one needing 40
    // still does.
    if (config_.reuse_computed_values && row_value_bytes_ + bytes_needed <= config_.row_value_budget_bytes) {
        level.row_values =
            RowValues::at_rows(level.expressions, samples_, registry_->operators(), config_.real_fast_path);
        row_value_bytes_ += bytes_needed;
    }
    levels_.push_back(std::move(level));
    return true;
}

std::optional<std::string> ScoringWorkspace::score(std::span<const std::uint8_t> bytes,
                                                   std::string& problem) const {
    ByteReader in(bytes);
    if (!open(in, bytes, kCandidatesMagic, "candidates", problem)) return std::nullopt;
    const auto k = in.get<std::uint32_t>();
    const auto count = in.get<std::uint64_t>();
    // Candidates are accepted only for the level that follows those held, and never for level 1.
    // The division keeps count × kCandidateBytes from overflowing.
    if (k != levels_.size() || k < 2 || count > in.remaining() / kCandidateBytes ||
        in.remaining() != count * kCandidateBytes) {
        problem = "the candidates are not of level " + std::to_string(levels_.size()) + " or are truncated";
        return std::nullopt;
    }
    const auto& metas = registry_->metas();
    std::vector<CandidateRef> candidates(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        CandidateRef& c = candidates[i];
        c.left = in.get<std::uint32_t>();
        c.right = in.get<std::uint32_t>();
        c.left_level = in.get<std::uint32_t>();
        c.op_id = in.get<std::uint16_t>();
        c.arity = in.get<std::uint8_t>();
        // A candidate composes retained formulas of lower levels whose token
        // counts add up to k, with an operator of its own arity.
        bool ok = c.op_id < metas.size() && metas[c.op_id].arity == c.arity &&
                  (c.arity == 1 || c.arity == 2) && c.left_level >= 1 && c.left_level < k &&
                  c.left < levels_[c.left_level].size();
        // A unary candidate wraps one formula of level k-1, which with the operator makes k
        // tokens.
        if (ok && c.arity == 1) ok = c.left_level == k - 1;
        if (ok && c.arity == 2) {
            const std::size_t right_level = c.right_level(k);
            // A binary candidate needs its left side below level k-1 and its right side at level 1
            // or above. The constants of its two sides together must stay within kMaxParams.
            ok = c.left_level + 1 < k && right_level >= 1 && c.right < levels_[right_level].size() &&
                 levels_[c.left_level].expressions[c.left].num_params +
                         levels_[right_level].expressions[c.right].num_params <=
                     kMaxParams;
        }
        if (!ok) {
            problem = "candidate " + std::to_string(i) + " does not compose retained formulas of level " +
                      std::to_string(k);
            return std::nullopt;
        }
    }
    std::vector<CandidateOutcome> outcomes(count);
    const ScoringInputs inputs{levels_, samples_, targets_, config_, *registry_};
    // Each candidate writes only its own slot, so the outcomes stay in candidate order.
    parallel_for(count, 16, [&](std::size_t i) { outcomes[i] = score_candidate_ref(inputs, k, candidates[i]); });
    return encode_outcomes(outcomes);
}

LevelScorer::Result ShippingScorer::score_level(const ScoringInputs& inputs, std::size_t k,
                                                std::span<const CandidateRef> candidates,
                                                std::span<CandidateOutcome> out, StopSignal& stop) {
    std::optional<std::string> data;
    // Levels arrive in order; a level at or below one already shipped starts
    // a new round of levels, whose level 1 may differ: the other side starts
    // afresh from the data.
    if (k < levels_shipped_ + 2) levels_shipped_ = 0;
    if (levels_shipped_ == 0) {
        data = encode_scoring_data(inputs.samples, inputs.targets, inputs.config);
        traffic_.data_bytes += data->size();
    }
    std::vector<std::string> new_levels;
    // Ships the levels from the first one not yet sent up to k-1; after a reset that is 1 .. k-1.
    for (std::size_t level = levels_shipped_ + 1; level < k; ++level) {
        new_levels.push_back(encode_level(level, inputs.levels[level]));
        traffic_.level_bytes += new_levels.back().size();
    }
    levels_shipped_ = k - 1;
    // The chunk count is clamped to between 1 and the number of candidates. For example, 10
    // candidates in 3 chunks give the ranges 0-3, 3-6 and 6-10.
    const std::size_t count = std::max<std::size_t>(1, std::min(chunk_count(candidates.size()), candidates.size()));
    std::vector<std::string> chunks;
    std::vector<std::size_t> starts;
    for (std::size_t c = 0; c < count; ++c) {
        const std::size_t begin = candidates.size() * c / count, end = candidates.size() * (c + 1) / count;
        starts.push_back(begin);
        chunks.push_back(encode_candidates(k, candidates.subspan(begin, end - begin)));
        traffic_.candidate_bytes += chunks.back().size();
    }
    if (!submit(k, data, new_levels, chunks)) {
        levels_shipped_ = 0;  // nothing can be assumed to have arrived
        return Result::Failed;
    }
    constexpr double kSlice = 0.05;
    std::optional<std::vector<std::string>> answers;
    bool failed = false;
    // Waits in 50 ms slices and ticks the stop signal between them; a stop leaves the loop with no
    // answers.
    while (!(answers = wait(kSlice, failed)) && !failed)
        if (stop.check_now()) break;
    // With no answers the search was either stopped or the transport failed. Either way the
    // outstanding work is dropped, and only a failure forgets what was shipped.
    if (!answers) {
        cancel();
        if (!failed) return Result::Stopped;
        levels_shipped_ = 0;
        return Result::Failed;
    }
    // A reply with a different number of chunks throws, rather than returning Failed.
    if (answers->size() != count)
        throw InternalError("a remote scorer answered " + std::to_string(answers->size()) + " chunks of " +
                            std::to_string(count));
    std::string problem;
    for (std::size_t c = 0; c < count; ++c) {
        // Each answer fills the output range its chunk was cut from, using the recorded starts.
        const std::size_t end = c + 1 < count ? starts[c + 1] : candidates.size();
        const auto& blob = (*answers)[c];
        traffic_.outcome_bytes += blob.size();
        if (!decode_outcomes({reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()},
                             out.subspan(starts[c], end - starts[c]), problem))
            throw InternalError("a remote scorer answered with bad outcomes: " + problem);
    }
    return Result::Done;
}

}  // namespace vorn
