// Stands in for the keychain tool, speaking the part of it the engine uses:
//   security -i                        commands on standard input, one a line:
//       add-generic-password [-U] -s "S" -a "A" -l "L" -X HEX
//       delete-generic-password -s "S" -a "A"
//   security find-generic-password -s S -a A -w
//   security find-identity -v -p codesigning
// Its own knobs, from the environment:
//   FAKE_SECURITY_DIR   the folder holding the items (a file "<hex service>.<hex account>" with the data, and
//                       "<same>.label"), "identities" (printed by find-identity), and the logs: "argv.log" (one
//                       line per run, the arguments separated by "|") and "stdin.log" (standard input of -i)
//   FAKE_SECURITY_FAIL  "exit": complain on standard error and exit 1; "stderr": complain but exit 0
//   FAKE_SECURITY_HOLD  a file: while it exists, every run waits before it reads or answers anything (as a
//                       keychain waiting for the user would), having appended its pid to "held.pids"
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>

#include "fake_state.hpp"

namespace fs = std::filesystem;
using fake::append;
using fake::hex;
using fake::read;
using fake::write;

namespace {

fs::path dir() {
    return fake::state_dir("FAKE_SECURITY_DIR");
}

bool unhex(const std::string& s, std::string& out) {
    auto val = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (s.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        int h = val(s[i]), l = val(s[i + 1]);
        if (h < 0 || l < 0) return false;
        out += static_cast<char>(h * 16 + l);
    }
    return true;
}

fs::path item(const std::string& service, const std::string& account) {
    return dir() / (hex(service) + "." + hex(account));
}

// Splits a command line into words; a double-quoted word may hold blanks (nothing is escaped).
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        std::string w;
        if (line[i] == '"') {
            auto end = line.find('"', i + 1);
            if (end == std::string::npos) end = line.size();
            w = line.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                w += line[i++];
        }
        out.push_back(w);
    }
    return out;
}

struct Options {
    bool update = false, print = false;
    std::string service, account, label, data;
    bool has_data = false;
    bool bad = false;
};

Options options(const std::vector<std::string>& w, size_t from) {
    Options o;
    for (size_t i = from; i < w.size(); ++i) {
        auto next = [&](std::string& v) {
            if (i + 1 >= w.size()) {
                o.bad = true;
                return;
            }
            v = w[++i];
        };
        if (w[i] == "-U") {
            o.update = true;
        } else if (w[i] == "-w") {
            o.print = true;
        } else if (w[i] == "-s") {
            next(o.service);
        } else if (w[i] == "-a") {
            next(o.account);
        } else if (w[i] == "-l") {
            next(o.label);
        } else if (w[i] == "-X") {
            std::string h;
            next(h);
            o.has_data = unhex(h, o.data);
            if (!o.has_data) o.bad = true;
        } else {
            o.bad = true;
        }
    }
    return o;
}

const char* kNotFound = "security: SecKeychainSearchCopyNext: The specified item could not be found in the keychain.";

// One interactive command; false when it failed (reported on standard error).
bool command(const std::string& line) {
    auto w = words(line);
    if (w.empty()) return true;
    auto o = options(w, 1);
    if (o.bad) {
        std::cerr << "security: " << w[0] << ": bad arguments\n";
        return false;
    }
    if (w[0] == "add-generic-password") {
        auto p = item(o.service, o.account);
        if (fs::exists(p) && !o.update) {
            std::cerr << "security: SecKeychainItemCreateFromContent (<default>): The specified item already exists "
                         "in the keychain.\n";
            return false;
        }
        write(p, o.data);
        write(p.string() + ".label", o.label);
        return true;
    }
    if (w[0] == "delete-generic-password") {
        auto p = item(o.service, o.account);
        if (!fs::exists(p)) {
            std::cerr << kNotFound << "\n";
            return false;
        }
        fs::remove(p);
        fs::remove(p.string() + ".label");
        return true;
    }
    std::cerr << "security: unknown command \"" << w[0] << "\"\n";
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string logged;
    for (size_t i = 0; i < args.size(); ++i)
        logged += (i ? "|" : "") + args[i];
    append(dir() / "argv.log", logged + "\n");

    if (const char* hold = std::getenv("FAKE_SECURITY_HOLD"); hold && fs::exists(hold)) {
        append(dir() / "held.pids", std::to_string(::getpid()) + "\n");
        while (fs::exists(hold))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const char* fail = std::getenv("FAKE_SECURITY_FAIL");
    std::string failing = fail ? fail : "";

    if (args.size() == 1 && args[0] == "-i") {
        std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        append(dir() / "stdin.log", input);
        if (!failing.empty()) {
            std::cerr << "security: the keychain is locked\n";
            return failing == "exit" ? 1 : 0;
        }
        std::istringstream lines(input);
        std::string line;
        while (std::getline(lines, line))
            command(line);
        return 0;  // like the real tool: a failed command shows on standard error only
    }
    if (!failing.empty()) {
        std::cerr << "security: the keychain is locked\n";
        if (failing == "exit") return 1;
    }
    if (!args.empty() && args[0] == "find-generic-password") {
        auto o = options(args, 1);
        auto p = item(o.service, o.account);
        if (o.bad || !fs::exists(p)) {
            std::cerr << kNotFound << "\n";
            return 44;
        }
        if (o.print) std::cout << read(p) << "\n";
        return 0;
    }
    if (!args.empty() && args[0] == "find-identity") {
        auto p = dir() / "identities";
        std::cout << (fs::exists(p) ? read(p) : std::string("     0 valid identities found\n"));
        return 0;
    }
    std::cerr << "security: unknown command\n";
    return 2;
}
