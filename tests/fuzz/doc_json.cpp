// The JSON reader on any text: it takes exactly what nlohmann's own parser takes (less what nests too
// deeply), and a tree it answers, written back compact, reads back as the same tree, repeated keys and all.
#include <string>

#include <nlohmann/json.hpp>

#include "doc/doc.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/same_tree.hpp"

using namespace tarnwell;

namespace {

void write(const doc::Node& n, std::string& out) {
    if (n.is_mapping()) {
        out += '{';
        for (std::size_t i = 0; i < n.pairs.size(); ++i) {
            if (i) out += ',';
            write(n.pairs[i].key, out);
            out += ':';
            write(n.pairs[i].value, out);
        }
        out += '}';
    } else if (n.is_sequence()) {
        out += '[';
        for (std::size_t i = 0; i < n.items.size(); ++i) {
            if (i) out += ',';
            write(n.items[i], out);
        }
        out += ']';
    } else if (n.style == doc::Style::double_quoted) {
        out += nlohmann::json(n.text).dump();
    } else {
        out += n.text;  // a number, a boolean or null as the parser reported it
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = fuzz::text_of(data, size);
    auto tree = doc::json::load(input);
    const bool accepted = nlohmann::json::accept(input);
    if (!tree) {
        const std::string why = tree.error().text();
        fuzz::check(!accepted || why.starts_with("recursion limit exceeded"),
                    "a text nlohmann accepts loads unless it nests too deeply", why);
        return 0;
    }
    fuzz::check(accepted, "a text that loads is one nlohmann accepts");
    std::string text;
    write(*tree, text);
    auto again = doc::json::load(text);
    fuzz::check(again.has_value(), "a written tree reads back", text + "\n" + (again ? "" : again.error().text()));
    fuzz::check(fuzz::same(*tree, *again, fuzz::Scalars::text_and_style), "a written tree reads back the same", text);
    return 0;
}
