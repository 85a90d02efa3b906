// Stands in for the Secret Service's command-line client, speaking the part of it the engine uses:
//   secret-tool store --label=L service S account A    the secret on standard input
//   secret-tool lookup service S account A             prints it as stored; exit 1 and nothing when absent
//   secret-tool clear service S account A              removes it; exit 1 when there was nothing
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

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string logged;
    for (std::size_t i = 0; i < args.size(); ++i)
        logged += (i ? "|" : "") + args[i];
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
