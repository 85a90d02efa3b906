// Finished runs as desktop notifications: the texts, and the loop that turns the engine's finished-run
// broadcast into them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio.hpp>

#include "base/signals.hpp"
#include "store/store.hpp"

namespace tarnwell::desktop {

namespace asio = boost::asio;

struct Note {
    std::string title;  // "<project name> · <pipeline> <word>"
    std::string body;   // "#<number> <label or branch> · <message>"
    friend bool operator==(const Note&, const Note&) = default;
};

// "passed", "failed", "was stopped"; none for a run that has not ended in one of those.
std::optional<std::string_view> state_word(const store::RunState& s);

// The project's display name, or none when the project is no longer loaded (the id stands in then).
using ProjectName = std::function<std::optional<std::string>(const std::string& project_id)>;
std::optional<Note> note_for(const store::Run& run, const ProjectName& name);

// Text for a notification server that reads markup in bodies: &, <, >, ' and " escaped.
std::string escape_markup(std::string_view text);

using Show = std::function<void(const Note&)>;

// Shows a note for every run the receiver holds now, without waiting; answers how many it took. A receiver
// that fell behind the ring skips the runs it missed.
int announce_ready(Broadcast<store::Run>::Receiver& rx, const ProjectName& name, const Show& show);

// Forever: every run as it arrives.
asio::awaitable<void> announce(Broadcast<store::Run>::Receiver rx, ProjectName name, Show show);

}  // namespace tarnwell::desktop
