// The artifact rule reader on any text (first line), applied to a small fixed tree of files: a rule that
// reads never reaches outside its folders, whatever the pattern's escapes, and every file it selects lies
// below the root it was applied to, with a destination below the target root.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "artifacts/artifacts.hpp"
#include "fuzz/fuzz.hpp"

using namespace tarnwell;
namespace fs = std::filesystem;

namespace {

bool inside(const fs::path& p) {
    if (p.is_absolute()) return false;
    for (const auto& part : p)
        if (part == "..") return false;
    return true;
}

const fs::path& tree() {
    static const fs::path root = [] {
        std::string tmpl = (fs::temp_directory_path() / "tw-fuzz-rule-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) std::abort();
        const fs::path dir = fs::path(tmpl) / "root";
        for (const char* f : {"dist/app.zip", "dist/x/notes.txt", "dist-x/a.zip", "dist/.hidden", "a b/c[1].log",
                              "{a,b}/star*.txt", "deep/1/2/3/leaf", "top.txt"}) {
            fs::create_directories((dir / f).parent_path());
            std::ofstream(dir / f) << f;
        }
        fs::create_directories(fs::path(tmpl) / "outside");
        std::ofstream(fs::path(tmpl) / "outside" / "secret.txt") << "outside";
        return dir;
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::text_of(data, size);
    text = text.substr(0, text.find('\n'));
    auto rule = artifacts::Rule::parse(text);
    if (!rule) {
        fuzz::check(rule.error().text().starts_with("artifact "), "a refusal says it is the rule's");
        return 0;
    }
    fuzz::check(inside(rule->base), "a rule's base stays inside its folder", rule->base.string());
    fuzz::check(inside(rule->destination), "a rule's destination stays inside its folder", rule->destination.string());
    const fs::path& root = tree();
    for (const auto& [from, to] : rule->matches(root)) {
        const fs::path rel = from.lexically_relative(root);
        fuzz::check(!rel.empty() && inside(rel), "a selected file lies below the root", from.string());
        fuzz::check(inside(to), "a selected file's destination stays inside the target", to.string());
    }
    return 0;
}
