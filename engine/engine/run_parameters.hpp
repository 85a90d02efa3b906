// Run parameter names that a run may not set.
#pragma once

#include <string_view>

namespace tarnwell::engine {

// Whether a run parameter of this name would change how the shell, the loader, git or a language runtime run
// a job (BASH_ENV, PATH, LD_*, GIT_*, NODE_OPTIONS, PYTHONPATH ...) rather than what it builds.
bool reserved_parameter(std::string_view name);

}  // namespace tarnwell::engine
