// The files the user documentation shows (README.md and docs/*.md) load as shown: every project file, the
// settings file and the toggles file, taken out of the Markdown by the path named on their first line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "chain/toggles.hpp"
#include "config/config.hpp"
#include "support/ok.hpp"

namespace tarnwell::config {
namespace {

namespace fs = std::filesystem;

const fs::path kRoot = fs::path(TW_FAKES_SRC).parent_path().parent_path();

struct Block {
    std::string where;  // "docs/projects.md:12"
    std::string first;  // its first line
    std::string text;   // every line, the first included
};

std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every fenced block of the user documentation.
std::vector<Block> blocks() {
    std::vector<fs::path> files{kRoot / "README.md"};
    for (const auto& entry : fs::directory_iterator(kRoot / "docs"))
        if (entry.path().extension() == ".md" && entry.path().filename() != "internals.md")
            files.push_back(entry.path());
    std::vector<Block> out;
    for (const auto& file : files) {
        std::istringstream in(read(file));
        std::string line;
        int number = 0;
        std::optional<Block> open;
        while (std::getline(in, line)) {
            ++number;
            if (line.starts_with("```")) {
                if (open) {
                    out.push_back(std::move(*open));
                    open.reset();
                } else {
                    open = Block{fs::relative(file, kRoot).string() + ":" + std::to_string(number), "", ""};
                }
                continue;
            }
            if (!open) continue;
            if (open->text.empty()) open->first = line;
            open->text += line + "\n";
        }
    }
    return out;
}

bool names(const Block& b, std::string_view start, std::string_view end) {
    return b.first.starts_with(start) && b.first.ends_with(end);
}

TEST(Docs, EveryProjectFileShownLoadsWithEveryPipeline) {
    int seen = 0;
    for (const auto& b : blocks()) {
        if (!names(b, "# ~/.tarnwell/projects/", ".yml")) continue;
        SCOPED_TRACE(b.where);
        ++seen;
        const fs::path path = fs::path(b.first.substr(2)).filename();
        auto project = Project::parse(b.text, path);
        ASSERT_OK(project);
        EXPECT_EQ(project->id, path.stem().string()) << "the file's name is the id the docs use";
        // A repository without a toggles file: a chain releases its own stages.
        auto pipelines = project->pipelines([](const chain::ChainConfig&) { return TogglesText(std::nullopt); });
        EXPECT_FALSE(pipelines.empty());
        for (const auto& p : pipelines) {
            EXPECT_FALSE(p.error) << p.id << ": " << p.error.value_or("");
            EXPECT_FALSE(p.jobs.empty()) << p.id;
        }
    }
    // README's first build, the whole file and the chain in projects.md, the one in github.md.
    EXPECT_GE(seen, 4);
}

TEST(Docs, TheSettingsFileShownIsTheDefaults) {
    int seen = 0;
    for (const auto& b : blocks()) {
        if (b.first != "# ~/.tarnwell/config.yml") continue;
        SCOPED_TRACE(b.where);
        ++seen;
        auto settings = Settings::parse(b.text);
        ASSERT_OK(settings);
        EXPECT_EQ(*settings, Settings::defaults());
    }
    EXPECT_EQ(seen, 1);
}

TEST(Docs, TheTogglesFileShownSwitchesTheChainShown) {
    int seen = 0;
    for (const auto& b : blocks()) {
        if (!names(b, "# ", "toggles.properties")) continue;
        SCOPED_TRACE(b.where);
        ++seen;
        EXPECT_EQ(b.first, "# " + chain::default_toggles_path()) << "the docs name the default path";
        auto toggles = chain::parse_toggles(b.text, chain::default_channel());
        ASSERT_OK(toggles);
        EXPECT_FALSE(toggles->stages.empty());
        EXPECT_TRUE(toggles->trigger);
    }
    EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace tarnwell::config
