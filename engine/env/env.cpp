#include "env/env.hpp"

#include <pwd.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/utf8.hpp"

namespace tarnwell::env {

namespace {

// Names that describe the engine's own terminal, folder or configuration, never a step's.
constexpr const char* kDropped[] = {
    "_", "OLDPWD", "PWD", "SHLVL", "TERM", "TERM_PROGRAM", "TERM_SESSION_ID", "TARNWELL_HOME", "TARNWELL_SECRETS_FILE"};

constexpr const char* kCarried[] = {"HOME", "USER", "LOGNAME", "TMPDIR", "SSH_AUTH_SOCK"};

// Where developer tool installers put per-user programs.
constexpr const char* kUserToolFolder = ".local/bin";

std::optional<process::Completed> ask_shell(const CaptureOptions& options) {
    process::Spec spec{.program = options.shell ? *options.shell : login_shell(options.own),
                       .args = {"-l", "-c", "/usr/bin/env -0"},
                       .env = options.own,
                       .err = process::Output::null};
    // The shell's exit and the end of its output share the one bound: something a profile leaves running may
    // hold the output open, and is killed with the shell's group when the bound passes.
    process::RunLimits limits{.timeout = options.limit, .drain = options.limit, .kill_left_behind = true};
    boost::asio::io_context io;
    std::optional<process::Completed> out;
    boost::asio::co_spawn(io, process::run(io.get_executor(), std::move(spec), limits),
                          [&](std::exception_ptr e, Result<process::Completed> r) {
                              if (!e && r && !r->timed_out) out = std::move(*r);
                          });
    io.run();
    return out;
}

Captured parse(const std::string& out) {
    Captured vars;
    std::string_view rest(out);
    while (!rest.empty()) {
        auto nul = rest.find('\0');
        std::string piece = utf8::lossy(rest.substr(0, nul));
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
        auto eq = piece.find('=');
        if (eq == std::string::npos) continue;
        vars[piece.substr(0, eq)] = piece.substr(eq + 1);
    }
    return vars;
}

Captured fallback(const process::Env& own) {
    Captured vars;
    for (const auto& [name, value] : own)
        if (utf8::valid(name) && utf8::valid(value)) vars[name] = value;
    auto home = process::get_var(own, "HOME");
    auto path = process::get_var(own, "PATH");
    vars["PATH"] = utf8::lossy(home.value_or("")) + "/" + kUserToolFolder +
                   ":/opt/homebrew/bin:/opt/homebrew/sbin:/usr/local/bin:" +
                   (path ? utf8::lossy(*path) : std::string("/usr/bin:/bin:/usr/sbin:/sbin"));
    return vars;
}

}  // namespace

std::string login_shell(const process::Env& own) {
    if (auto shell = process::get_var(own, "SHELL"); shell && !shell->empty()) return *shell;
#ifdef __linux__
    // The macOS default below is missing on many Linux machines; the account's own shell is the right one there.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    struct passwd pw;
    struct passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_shell &&
        found->pw_shell[0] != '\0')
        return found->pw_shell;
#endif
    return "/bin/zsh";
}

Captured capture() {
    return capture(CaptureOptions{});
}

Captured capture(const CaptureOptions& options) {
    Captured vars;
    auto answer = ask_shell(options);
    if (answer) vars = parse(answer->out);
    if (!answer || !vars.contains("PATH")) vars = fallback(options.own);
    for (const char* name : kCarried) {
        if (vars.contains(name)) continue;
        if (auto value = process::get_var(options.own, name)) vars[name] = utf8::lossy(*value);
    }
    for (const char* name : kDropped)
        vars.erase(name);
    return vars;
}

}  // namespace tarnwell::env
