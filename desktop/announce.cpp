/*
 * Builds a title and body from a run's final state and hands them to a callback. Both the draining
 * call and the endless loop go through the same note builder, which yields nothing for a state
 * without a word, so such runs are taken from the receiver but never shown.
 */
#include "desktop/announce.hpp"

namespace tarnwell::desktop {

std::optional<std::string_view> state_word(const store::RunState& s) {
    if (s == store::RunState::success) return "passed";
    if (s == store::RunState::failed) return "failed";
    if (s == store::RunState::cancelled) return "was stopped";
    return std::nullopt;
}

std::optional<Note> note_for(const store::Run& run, const ProjectName& name) {
    auto word = state_word(run.state);
    if (!word) return std::nullopt;
    // The lookup itself may be empty, and calling an empty std::function throws, so it is tested
    // first.
    auto shown = name ? name(run.project) : std::nullopt;
    Note n;
    n.title = shown.value_or(run.project) + " \u00b7 " + run.pipeline + " " + std::string(*word);
    n.body = "#" + std::to_string(run.number) + " " + (run.label ? *run.label : run.branch) + " \u00b7 " + run.message;
    return n;
}

std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Each input character is looked at once, so the ampersand of an entity just written is
        // not escaped again.
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

int announce_ready(Broadcast<store::Run>::Receiver& rx, const ProjectName& name, const Show& show) {
    int taken = 0;
    while (auto run = rx.try_recv()) {
        ++taken;
        if (auto n = note_for(*run, name)) show(*n);
    }
    return taken;
}

// The arguments are taken by value so that the coroutine's frame owns them across suspensions,
// after the caller's copies are gone.
asio::awaitable<void> announce(Broadcast<store::Run>::Receiver rx, ProjectName name, Show show) {
    for (;;) {
        // The hour only bounds a single wait; when it passes without a run, the loop waits again.
        const auto until = std::chrono::steady_clock::now() + std::chrono::hours(1);
        auto run = co_await rx.recv(until);
        if (!run) continue;
        if (auto n = note_for(*run, name)) show(*n);
    }
}

}  // namespace tarnwell::desktop
