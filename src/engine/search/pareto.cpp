/*
 * Keeps, for each complexity, the lowest-error expression seen so far in one map guarded by one
 * mutex, so updates and reads from several threads each see whole entries; snapshot copies the map
 * out in ascending complexity.
 */
#include "engine/search/pareto.hpp"



namespace vorn {

// The first expression at a complexity is stored as is; later ones replace it only with strictly
// lower error.
void ParetoFront::update(const Expression& expression, double error) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(expression.complexity());
    if (it == entries_.end()) {
        entries_.emplace(expression.complexity(), Entry{error, expression});
    } else if (error < it->second.error) {
        it->second = Entry{error, expression};
    }
}

std::optional<double> ParetoFront::error_at(std::size_t complexity) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(complexity);
    if (it == entries_.end()) return std::nullopt;
    return it->second.error;
}

// True as soon as any stored error is at most the threshold.
bool ParetoFront::any_error_at_most(double threshold) const {
    std::lock_guard lock(mutex_);
    for (const auto& [complexity, entry] : entries_)
        if (threshold >= entry.error) return true;
    return false;
}

std::vector<std::pair<std::size_t, ParetoFront::Entry>> ParetoFront::snapshot() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

void update_pareto(ParetoFront& front, const Expression& expression, double error) {
    front.update(expression, error);
}

}  // namespace vorn
