// The keyring of a Linux desktop: the Secret Service through `secret-tool`, with fixed argument lists and no
// shell. Its items carry the same attributes and data as the macOS keychain's.
#include <optional>

#include "base/utf8.hpp"
#include "secrets/detail.hpp"

namespace tarnwell::secrets::detail {

namespace {

// What the tool says when no Secret Service can be reached: no session bus at all, or a bus with no keyring
// daemon behind the service's name.
bool no_service(std::string_view said) {
    for (std::string_view sign : {"D-Bus", "dbus", "message bus", "org.freedesktop.secrets"})
        if (said.find(sign) != std::string_view::npos) return true;
    return false;
}

// The first non-blank line of the tool's complaint: the error stays one line.
std::string first_line(std::string_view text) {
    while (!text.empty()) {
        auto nl = text.find('\n');
        auto line = utf8::trim(text.substr(0, nl));
        if (!line.empty()) return std::string(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return {};
}

// `silent_exit_ok`: an exit of 1 with nothing said is success (clear's answer when no item matched).
Status change(const Tools& tools, std::vector<std::string> args, std::optional<std::string> input,
              bool silent_exit_ok = false) {
    auto done = run_tool(tools, tools.secret_tool, std::move(args), std::move(input), process::Output::null,
                         process::Output::pipe);
    if (!done) return fail(std::move(done.error()));
    if (done->timed_out)
        return fail("keychain: " + tools.secret_tool.filename().string() + " timed out after " +
                    limit_text(tools.timeout));
    if (done->exit.success()) {
        // A tool that quit before it had the whole value has not stored it, whatever its exit says.
        if (done->input_error) return fail(std::move(*done->input_error));
        return {};
    }
    // A client that finds no service quits before it reads its input: what it said is the error, not the
    // broken pipe.
    auto said = first_line(utf8::lossy(done->err));
    if (silent_exit_ok && said.empty() && !done->exit.signaled && done->exit.code == 1) return {};
    if (no_service(said)) return fail("keychain: no Secret Service is running: " + said);
    if (said.empty())
        said = tools.secret_tool.filename().string() + " exited with status " + std::to_string(done->exit.code);
    return fail("keychain: " + said);
}

// The attribute pairs that name an item, after "--": the client reads any argument that begins with "-" as
// an option wherever it stands, so an account such as "-hq" would otherwise ask for its usage text.
std::vector<std::string> with_attributes(std::vector<std::string> args, std::string_view service,
                                         std::string_view account) {
    args.insert(args.end(), {"--", "service", std::string(service), "account", std::string(account)});
    return args;
}

}  // namespace

Status secret_tool_store(const Tools& tools, std::string_view service, std::string_view account, std::string_view label,
                         std::string_view data) {
    return change(tools, with_attributes({"store", "--label=" + std::string(label)}, service, account),
                  std::string(data));
}

std::optional<std::string> secret_tool_lookup(const Tools& tools, std::string_view service, std::string_view account) {
    auto done = run_tool(tools, tools.secret_tool, with_attributes({"lookup"}, service, account), std::nullopt,
                         process::Output::pipe, process::Output::null);
    // Exit 1 with nothing printed is "no such item"; every other failure reads the same way.
    if (!done || done->timed_out || !done->exit.success()) return std::nullopt;
    // Printed as stored, with no line feed added.
    return utf8::lossy(done->out);
}

Status secret_tool_clear(const Tools& tools, std::string_view service, std::string_view account) {
    // An item that went between the caller's lookup and this clear is no error: it is gone either way.
    return change(tools, with_attributes({"clear"}, service, account), std::nullopt, true);
}

}  // namespace tarnwell::secrets::detail
