/*
 * Feeds a table of variable names to reserved_parameter and checks which ones it reserves because
 * they alter how a shell, a loader, git or a language runtime behaves.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "engine/run_parameters.hpp"

namespace tarnwell::engine {
namespace {

TEST(RunParameters, NamesThatChangeHowJobsRun) {
    struct Case {
        std::string_view name;
        bool reserved;
    };
    // Some entries match by prefix and others as whole names, with case respected. LD_ alone is
    // reserved while LDFLAGS, which lacks the underscore, is free. ENVIRONMENT and PYTHONPATHS
    // show that ENV and PYTHONPATH must match in full, and MY_PATH that a match may not begin in
    // the middle.
    const Case cases[] = {
        {"BASH_ENV", true},
        {"ENV", true},
        {"SHELLOPTS", true},
        {"BASHOPTS", true},
        {"PS4", true},
        {"IFS", true},
        {"PATH", true},
        {"BASH_FUNC_x", true},
        {"LD_PRELOAD", true},
        {"DYLD_LIBRARY_PATH", true},
        {"GIT_DIR", true},
        {"LD_", true},
        {"PROMPT_COMMAND", true},
        {"BASH_XTRACEFD", true},
        {"SSH_ASKPASS", true},
        {"NODE_OPTIONS", true},
        {"JAVA_TOOL_OPTIONS", true},
        {"_JAVA_OPTIONS", true},
        {"JDK_JAVA_OPTIONS", true},
        {"PERL5OPT", true},
        {"RUBYOPT", true},
        {"PYTHONSTARTUP", true},
        {"PYTHONPATH", true},
        {"NODE_ENV", false},
        {"JAVA_HOME", false},
        {"PYTHONPATHS", false},
        {"PR_NUMBER", false},
        {"VERSION", false},
        {"ENVIRONMENT", false},
        {"path", false},
        {"MY_PATH", false},
        {"GITHUB_TOKEN", false},
        {"LDFLAGS", false},
        {"PS1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reserved_parameter(c.name), c.reserved);
    }
}

}  // namespace
}  // namespace tarnwell::engine
