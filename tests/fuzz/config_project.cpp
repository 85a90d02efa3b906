// The project file reader on any text, then the pipelines it gives, the release chains expanded with a
// toggles file given after a "#--toggles--" line. Every pipeline that claims to be runnable passes the
// checks, and every job's spec, stored as JSON, reads back equal.
#include <string>

#include "config/project.hpp"
#include "fuzz/fuzz.hpp"
#include "model/model.hpp"

using namespace tarnwell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text_of(data, size);
    std::optional<std::string> toggles;
    constexpr std::string_view kCut = "\n#--toggles--\n";
    if (auto at = input.find(kCut); at != std::string_view::npos) {
        toggles = std::string(input.substr(at + kCut.size()));
        input = input.substr(0, at);
    }
    auto project = config::Project::parse(input, "projects/fuzz.yml");
    if (!project) {
        fuzz::check(!project.error().text().empty(), "a refused project says why");
        return 0;
    }
    int calls = 0;
    auto pipelines = project->pipelines([&](const chain::ChainConfig&) -> config::TogglesText {
        ++calls;
        return toggles;
    });
    fuzz::check(calls == static_cast<int>(project->chains.size()), "the toggles are read once per chain");
    for (const auto& p : pipelines) {
        if (p.error) {
            fuzz::check(p.jobs.empty(), "a pipeline that cannot run has no jobs");
            continue;
        }
        auto valid = p.validate();
        fuzz::check(valid.has_value(), "a pipeline without an error passes the checks",
                    p.id + ": " + (valid ? "" : valid.error().text()));
        for (const auto& job : p.jobs) {
            const std::string stored = model::spec_json(job);
            auto back = model::parse_spec(stored);
            fuzz::check(back.has_value(), "a stored spec reads back", stored);
            fuzz::check(*back == job, "a stored spec reads back equal", stored);
        }
    }
    return 0;
}
