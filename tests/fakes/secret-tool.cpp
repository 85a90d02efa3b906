// Stands in for the Secret Service's command-line client, speaking the part of it the engine uses:
//   secret-tool store --label=L service S account A    the secret on standard input
//   secret-tool lookup service S account A             prints it as stored; exit 1 and nothing when absent
//   secret-tool clear service S account A              removes it; exit 1 when there was nothing
// Its arguments are read as the real client reads them: after the command, anything that begins with "-" is
// an option wherever it stands, until a first "--", which is dropped and ends the options. "-h" (alone or
// among short options, "-hq") and "--help" print the usage and exit 0 having done nothing; an option it does
// not know is an error.
// Its own knobs, from the environment:
//   FAKE_SECRET_TOOL_DIR   the folder holding the items (a file "<hex service>.<hex account>" with the secret,
//                          and "<same>.label"), and the logs: "argv.log" (one line per run, the arguments
//                          separated by "|") and "stdin.log" (what store read)
//   FAKE_SECRET_TOOL_FAIL  "nobus": fail as the real client does without a session bus; "locked": fail with a
//                          complaint of two lines; "silent": exit 1 saying nothing; every run fails
//   FAKE_SECRET_TOOL_HOLD  a file: while it exists, every run waits before it reads or answers anything (as a
//                          keyring asking the user would), having appended its pid to "held.pids"
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_state.hpp"

namespace fs = std::filesystem;
using fake::append;
using fake::hex;
using fake::read;
using fake::write;

namespace {

fs::path dir() {
    return fake::state_dir("FAKE_SECRET_TOOL_DIR");
}

// "service S account A" from `from` on, exactly: the only attributes this system uses.
bool attributes(const std::vector<std::string>& args, std::size_t from, std::string& service, std::string& account) {
    if (args.size() != from + 4 || args[from] != "service" || args[from + 2] != "account") return false;
    service = args[from + 1];
    account = args[from + 3];
    return true;
}

struct Parsed {
    std::vector<std::string> args;  // the command, then its options and attribute pairs in order, "--" dropped
    bool help = false;
    std::string unknown;  // the first option it does not know
};

Parsed parse(const std::vector<std::string>& given) {
    Parsed p;
    bool options = true;
    for (std::size_t i = 0; i < given.size(); ++i) {
        const std::string& a = given[i];
        if (i == 0 || !options || a.size() < 2 || a[0] != '-') {
            p.args.push_back(a);
        } else if (a == "--") {
            options = false;
        } else if (a == "--help") {
            p.help = true;
        } else if (a.starts_with("--label=")) {
            p.args.push_back(a);
        } else if (a[1] != '-' && a.find('h') != std::string::npos) {
            p.help = true;
        } else if (p.unknown.empty()) {
            p.unknown = a;
        }
    }
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> given(argv + 1, argv + argc);
    std::string logged;
    for (std::size_t i = 0; i < given.size(); ++i)
        logged += (i ? "|" : "") + given[i];
    append(dir() / "argv.log", logged + "\n");

    if (const char* hold = std::getenv("FAKE_SECRET_TOOL_HOLD"); hold && fs::exists(hold)) {
        append(dir() / "held.pids", std::to_string(::getpid()) + "\n");
        while (fs::exists(hold))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const char* fail = std::getenv("FAKE_SECRET_TOOL_FAIL");
    const std::string failing = fail ? fail : "";
    if (failing == "nobus") {
        std::cerr << "secret-tool: Cannot autolaunch D-Bus without X11 $DISPLAY\n";
        return 1;
    }
    if (failing == "locked") {
        std::cerr << "\nsecret-tool: Cannot create an item in a locked collection\nmore detail\n";
        return 1;
    }
    if (failing == "silent") return 1;

    const Parsed parsed = parse(given);
    if (parsed.help) {
        std::cout << "Usage:\n  secret-tool [OPTION…] attribute value ...\n";
        return 0;
    }
    if (!parsed.unknown.empty()) {
        std::cerr << "Unknown option " << parsed.unknown << "\n";
        return 1;
    }
    const std::vector<std::string>& args = parsed.args;
    std::string service, account;
    if (args.size() == 6 && args[0] == "store" && args[1].starts_with("--label=") &&
        attributes(args, 2, service, account)) {
        std::string secret((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        append(dir() / "stdin.log", secret);
        auto item = dir() / (hex(service) + "." + hex(account));
        write(item, secret);
        write(item.string() + ".label", args[1].substr(8));
        return 0;
    }
    if (args.size() == 5 && args[0] == "lookup" && attributes(args, 1, service, account)) {
        auto item = dir() / (hex(service) + "." + hex(account));
        if (!fs::exists(item)) return 1;
        std::cout << read(item);
        return 0;
    }
    if (args.size() == 5 && args[0] == "clear" && attributes(args, 1, service, account)) {
        auto item = dir() / (hex(service) + "." + hex(account));
        if (!fs::exists(item)) return 1;
        fs::remove(item);
        fs::remove(item.string() + ".label");
        return 0;
    }
    std::cerr << "usage: secret-tool store --label='label' attribute value ...\n";
    return 2;
}
