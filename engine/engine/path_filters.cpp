#include "engine/path_filters.hpp"

#include "base/glob.hpp"

namespace tarnwell::engine {

bool paths_match(const std::vector<std::string>& filters, const std::vector<std::string>& changed) {
    std::vector<Glob> globs;
    globs.reserve(filters.size());
    for (const auto& f : filters) {
        // Filters were checked when the project file loaded; one that still fails is simply left out.
        if (auto g = Glob::parse(f)) globs.push_back(std::move(*g));
    }
    for (const auto& path : changed) {
        for (const auto& g : globs) {
            if (g.matches(path)) return true;
        }
    }
    return false;
}

}  // namespace tarnwell::engine
