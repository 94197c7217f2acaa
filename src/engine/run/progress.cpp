/*
 * Formats durations and builds the search's progress lines, handing every line to a ProgressSink
 * instead of printing it. The free functions send the start, level and bar-closing lines from the
 * driver's thread. ProgressBar counts steps from any worker with atomics, and reports a bar line
 * only when a compare-and-swap raises the last printed whole percentage.
 */
#include "engine/run/progress.hpp"

#include <cstdio>

namespace vorn {

namespace {

// Appends `rest` as a fraction of `digits` places: it is left-padded with zeros, then its trailing
// zeros are stripped. For example, 1'500'000'000 ns gives whole 1 and rest 500000000, which
// becomes "5", so "1.5s". As ms, 12'340'000 ns gives rest 340000, padded to "340000" and cut to
// "34", so "12.34ms". A zero rest adds no point.
std::string with_rest(std::uint64_t whole, std::uint64_t rest, int digits, const char* unit) {
    std::string out = std::to_string(whole);
    if (rest != 0) {
        std::string fraction = std::to_string(rest);
        fraction.insert(0, static_cast<std::size_t>(digits) - fraction.size(), '0');
        while (fraction.back() == '0') fraction.pop_back();
        out += '.';
        out += fraction;
    }
    out += unit;
    return out;
}

}  // namespace

std::string format_duration(std::chrono::nanoseconds duration) {
    // Negative durations are clamped to 0, so they print as "0ns".
    const std::uint64_t ns = duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
    if (ns >= 1'000'000'000) return with_rest(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_rest(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_rest(ns / 1'000, ns % 1'000, 3, "\u00b5s");
    return std::to_string(ns) + "ns";
}

void print_start_line(std::size_t seeds, ProgressSink& sink) {
    sink.report(ProgressKind::Start, "[VORN-SR] Started search space exploration. Level 1 seeded with " +
               std::to_string(seeds) + " primary nodes.\n");
}

void print_level_line(std::size_t level, std::chrono::nanoseconds duration, std::size_t kept,
                      ProgressSink& sink) {
    sink.report(ProgressKind::Level, "[VORN-SR]   -> Level " + std::to_string(level) + " processed in " +
               format_duration(duration) + ". Retaining top " + std::to_string(kept) +
               " candidates.\n");
}

void print_progress_end(ProgressSink& sink) { sink.report(ProgressKind::ProgressEnd, "\n"); }

ProgressBar::ProgressBar(std::size_t level, std::size_t total, ProgressSink& sink)
    : sink_(sink),
      level_(level), total_(total), pass_start_(SteadyClock::now()) {}

std::string ProgressBar::line(std::size_t level, std::uint64_t percent, std::uint64_t done,
                              std::uint64_t total, double elapsed_seconds) {
    // Remaining time scales elapsed time linearly. At 25% after 2 s, 2*100/25 - 2 = 6 s. step only
    // calls this with a percent above 0.
    const double remaining = elapsed_seconds * 100.0 / static_cast<double>(percent) - elapsed_seconds;
    std::string bar;
    // There are ten cells, one per 10 percent, capped at ten.
    const std::uint64_t full = percent / 10 > 10 ? 10 : percent / 10;
    for (std::uint64_t i = 0; i < full; ++i) bar += "\u2588";
    for (std::uint64_t i = full; i < 10; ++i) bar += "\u2591";
    char times[96];
    std::snprintf(times, sizeof times, "%.1fs (Est: %.1fs)   ", elapsed_seconds, remaining);
    // The line starts with a carriage return and has no line feed, so each report overwrites the
    // one before; print_progress_end closes it.
    return "\r  [VORN] L" + std::to_string(level) + " Progress: [" + bar + "] " +
           std::to_string(percent) + "% (" + std::to_string(done) + "/" + std::to_string(total) +
           ") | " + times;
}

void ProgressBar::step() {
    if (total_ == 0) return;
    // fetch_add returns the count before this call, so adding 1 gives this call's own count.
    const std::uint64_t done = done_count_.fetch_add(1) + 1;
    const std::uint64_t percent = done * 100 / total_;
    std::uint64_t last = last_percent_.load();
    // On failure, compare_exchange_weak reloads `last`. The loop retries only while no other
    // worker has reached this percentage, and it prints nothing once 100 has been printed.
    while (last < 100 && percent > last) {
        if (last_percent_.compare_exchange_weak(last, percent)) {
            const auto since = SteadyClock::now() - pass_start_;
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
            // The elapsed time is whole seconds plus the nanosecond remainder in seconds; a
            // negative reading counts as 0.
            const double elapsed = ns < 0 ? 0.0
                                          : static_cast<double>(ns / 1'000'000'000) +
                                                static_cast<double>(ns % 1'000'000'000) / 1e9;
            sink_.report(ProgressKind::Progress, line(level_, percent, done, total_, elapsed));
            return;
        }
    }
}

}  // namespace vorn
