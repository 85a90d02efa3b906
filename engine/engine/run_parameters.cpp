/*
 * Judges a run parameter by its name alone, first against a list of whole names, then against a
 * list of prefixes.
 */
#include "engine/run_parameters.hpp"

namespace tarnwell::engine {

bool reserved_parameter(std::string_view name) {
    static constexpr std::string_view kExact[] = {"BASH_ENV", "ENV", "SHELLOPTS", "BASHOPTS", "PS4", "IFS", "PATH",
                                                  "PROMPT_COMMAND", "BASH_XTRACEFD", "SSH_ASKPASS",
                                                  // Runtimes' start-up hooks, which run code before the job's own.
                                                  "NODE_OPTIONS", "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS",
                                                  "JDK_JAVA_OPTIONS", "PERL5OPT", "RUBYOPT", "PYTHONSTARTUP",
                                                  "PYTHONPATH"};
    // A prefix reserves every name that begins with it: LD_PRELOAD is caught by LD_, while LDFLAGS
    // is not. The comparison is case-sensitive, so "path" is not caught by PATH.
    static constexpr std::string_view kPrefixes[] = {"BASH_FUNC_", "LD_", "DYLD_", "GIT_"};
    for (auto e : kExact) {
        if (name == e) return true;
    }
    for (auto p : kPrefixes) {
        if (name.starts_with(p)) return true;
    }
    return false;
}

}  // namespace tarnwell::engine
