/*
 * Sets up a folder with an executable script and steers it through files: put writes what it will
 * answer, and commands and probes read its notes in state/calls, one line per call. Without a
 * calls file both see empty text and report no calls.
 */
#include "support/tailscale.hpp"

#include <sstream>

namespace tarnwell::testing {

namespace fs = std::filesystem;

FakeTailscale::FakeTailscale() {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "state");
    fs::copy_file(TW_FAKES_SRC "/tailscale.sh", program());
    fs::permissions(program(), fs::perms::owner_all);
}

void FakeTailscale::put(const std::string& name, const std::string& text) const {
    dir_.write("state/" + name, text);
}

std::string FakeTailscale::state(const std::string& name) const {
    return read_file(dir_ / "state" / name);
}

std::vector<std::string> FakeTailscale::commands() const {
    std::vector<std::string> out;
    std::istringstream in(state("calls"));
    for (std::string line; std::getline(in, line);)
        if (line != "status --json" && line != "serve status --json") out.push_back(line);
    return out;
}

int FakeTailscale::probes() const {
    int n = 0;
    std::istringstream in(state("calls"));
    // The comparison adds 1 for a match; "serve status --json" is not counted.
    for (std::string line; std::getline(in, line);)
        n += line == "status --json";
    return n;
}

}  // namespace tarnwell::testing
