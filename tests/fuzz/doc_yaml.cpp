// The YAML reader on any text: it answers a tree or an error, never crashes; a tree it answers, written
// back as block YAML with every scalar through the writer's `scalar`, reads back as the same tree.
#include <string>

#include "doc/doc.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/same_tree.hpp"

using namespace tarnwell;

namespace {

// Keys that are collections have no block form here; such trees are not written back.
bool writable(const doc::Node& n) {
    for (const auto& item : n.items)
        if (!writable(item)) return false;
    for (const auto& p : n.pairs)
        if (!p.key.is_scalar() || !writable(p.value)) return false;
    return true;
}

std::string scalar_of(const doc::Node& n) {
    return n.is_null() ? std::string("null") : doc::yaml::scalar(n.text);
}

// Writes `n` as the value after "key:" or "-"; nested collections are indented by `indent`.
void write(const doc::Node& n, std::size_t indent, std::string& out) {
    const std::string pad(indent, ' ');
    if (n.is_scalar()) {
        out += " " + scalar_of(n) + "\n";
    } else if (n.is_mapping() && n.pairs.empty()) {
        out += " {}\n";
    } else if (n.is_sequence() && n.items.empty()) {
        out += " []\n";
    } else if (n.is_mapping()) {
        out += "\n";
        for (const auto& p : n.pairs) {
            std::string key = scalar_of(p.key);
            // YAML takes an implicit key of at most 1024 characters.
            if (key.size() > 1000)
                out += pad + "? " + key + "\n" + pad + ":";
            else
                out += pad + key + ":";
            write(p.value, indent + 2, out);
        }
    } else {
        out += "\n";
        for (const auto& item : n.items) {
            out += pad + "-";
            write(item, indent + 2, out);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto tree = doc::yaml::load(fuzz::text_of(data, size));
    if (!tree) {
        fuzz::check(!tree.error().text().empty(), "a failed load says why");
        return 0;
    }
    if (!writable(*tree)) return 0;
    std::string text;
    if (tree->is_scalar()) {
        text = scalar_of(*tree) + "\n";
    } else {
        write(*tree, 0, text);
        text.erase(0, 1);  // what follows the (absent) root key: a line break or a blank
    }
    auto again = doc::yaml::load(text);
    fuzz::check(again.has_value(), "a written tree reads back", text + "\n" + (again ? "" : again.error().text()));
    // A null root reads as an empty mapping, so a null written reads back as {}.
    if (tree->is_null()) return 0;
    fuzz::check(fuzz::same(*tree, *again, fuzz::Scalars::text), "a written tree reads back the same", text);
    return 0;
}
