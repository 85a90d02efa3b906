// A pipeline's path filters against the paths a push changed.
#pragma once

#include <string>
#include <vector>

namespace tarnwell::engine {

// Whether any changed path matches any of the filters (globs where "*" and "?" stop at "/" and "**"
// crosses folders). Filters that do not compile are left out; no changed paths, or no filter left,
// answer false.
bool paths_match(const std::vector<std::string>& filters, const std::vector<std::string>& changed);

}  // namespace tarnwell::engine
