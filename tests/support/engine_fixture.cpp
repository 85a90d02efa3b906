#include "support/engine_fixture.hpp"

namespace tarnwell::testing {

std::string project_yaml(const std::string& id, const std::string& repo, const std::string& jobs_yaml,
                         const std::string& extra) {
    return "id: " + id + "\nname: Demo\nrepo: " + repo + "\n" + extra +
           "pipelines:\n  - id: ci\n    name: CI\n    branch: main\n    jobs:\n" + jobs_yaml;
}

std::filesystem::path git_logging_script() {
    // This file lives in tests/support; the stand-in scripts in tests/fakes.
    return std::filesystem::path(__FILE__).parent_path().parent_path() / "fakes" / "git-logging.sh";
}

}  // namespace tarnwell::testing
