// Notifications of finished runs: the title and body texts, markup escaping for servers that read markup, and
// a receiver that fell behind the finished-run ring skipping what it missed.
#include <gtest/gtest.h>

#include "desktop/announce.hpp"

namespace tarnwell::desktop {
namespace {

// The pipeline name is fixed, which is why `release` appears in each expected title. Fields not
// set here keep the defaults of `store::Run`.
store::Run run_of(std::string project, std::int64_t number, store::RunState state, std::string branch,
                  std::optional<std::string> label, std::string message) {
    store::Run r;
    r.project = std::move(project);
    r.pipeline = "release";
    r.number = number;
    r.state = state;
    r.branch = std::move(branch);
    r.label = std::move(label);
    r.message = std::move(message);
    return r;
}

TEST(Notes, TitleAndBodyOfEveryFinishedState) {
    // Knows a single id. Returning nullopt for others drives the fallback in which the title shows
    // the raw project id.
    const ProjectName names = [](const std::string& id) -> std::optional<std::string> {
        if (id == "app") return "My App";
        return std::nullopt;
    };
    struct Case {
        std::string name;
        store::Run run;
        std::string want;  // "title | body", or "none"
    };
    using S = store::RunState;
    const Case cases[] = {
        {"passed", run_of("app", 12, S::success, "main", std::nullopt, "Fix the build"),
         "My App \u00b7 release passed | #12 main \u00b7 Fix the build"},
        {"failed", run_of("app", 3, S::failed, "dev", std::nullopt, "x"),
         "My App \u00b7 release failed | #3 dev \u00b7 x"},
        {"stopped", run_of("app", 4, S::cancelled, "main", std::nullopt, "y"),
         "My App \u00b7 release was stopped | #4 main \u00b7 y"},
        {"the label over the branch", run_of("app", 5, S::success, "main", "1.4.0", "z"),
         "My App \u00b7 release passed | #5 1.4.0 \u00b7 z"},
        {"a project no longer loaded shows its id", run_of("gone", 6, S::success, "main", std::nullopt, "w"),
         "gone \u00b7 release passed | #6 main \u00b7 w"},
        {"queued", run_of("app", 7, S::queued, "main", std::nullopt, "w"), "none"},
        {"running", run_of("app", 8, S::running, "main", std::nullopt, "w"), "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto n = note_for(c.run, names);
        // A run without a note becomes the word `none`, so unfinished states go through the same
        // comparison as finished ones.
        EXPECT_EQ(n ? n->title + " | " + n->body : "none", c.want);
    }
}

TEST(Notes, MarkupIsEscaped) {
    struct Case {
        std::string_view text, want;
    };
    // Text that already looks escaped is escaped again: `&amp;` becomes `&amp;amp;`, so the server
    // displays what the user typed. The ampersands that the escaping itself adds must not be
    // treated a second time, or `<` would end up as `&amp;lt;`.
    const Case cases[] = {
        {"plain · text", "plain · text"},
        {"<b>bold</b> & 'q' \"d\"", "&lt;b&gt;bold&lt;/b&gt; &amp; &apos;q&apos; &quot;d&quot;"},
        {"&amp;", "&amp;amp;"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(escape_markup(c.text), c.want);
    }
}

TEST(Notes, AReceiverThatFellBehindSkipsWhatItMissed) {
    Broadcast<store::Run> finished;
    auto rx = finished.subscribe();
    // Eight more than the ring keeps, so with 32 kept there are 40 sent, and runs 1 to 8 are lost
    // to this receiver, which reads nothing until all are sent.
    const int sent = static_cast<int>(Broadcast<store::Run>::kKept) + 8;
    for (int i = 1; i <= sent; ++i) {
        // Every fifth run is still running: it is taken but shows nothing.
        auto state = i % 5 == 0 ? store::RunState::running : store::RunState::success;
        finished.send(run_of("app", i, state, "main", std::nullopt, "m"));
    }
    std::vector<std::string> shown;
    // A body starts with the run number and a space, so cutting at the first space leaves just
    // `#9` and the like.
    const Show show = [&](const Note& n) { shown.push_back(n.body.substr(0, n.body.find(' '))); };
    // The result counts runs taken from the ring, not notes shown, so the running ones are
    // included.
    EXPECT_EQ(announce_ready(rx, {}, show), static_cast<int>(Broadcast<store::Run>::kKept));
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), "#9") << "the oldest kept run";
    // Run 40 is the newest but is a multiple of five and still running, so 39 is the last one
    // shown. Of runs 9 to 40, seven are such multiples (10 to 40), which leaves 25 notes.
    EXPECT_EQ(shown.back(), "#39");
    EXPECT_EQ(shown.size(), 25u) << "32 kept, 7 of them still running";
    finished.send(run_of("app", 41, store::RunState::failed, "main", std::nullopt, "m"));
    // Once caught up, the receiver gets only the new run; nothing already taken is shown again.
    EXPECT_EQ(announce_ready(rx, {}, show), 1);
    EXPECT_EQ(shown.back(), "#41");
}

}  // namespace
}  // namespace tarnwell::desktop
