// The in-place reading of a commit, on any object bytes (what a push can put into a mirror): what it prints is
// always the id, the subject and the author name on three lines, none of them holding a line feed or a NUL,
// and the subject and the name never end in white space.
#include <string>

#include "fuzz/fuzz.hpp"
#include "git/in_place.hpp"

using namespace tarnwell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string sha(40, 'a');
    const auto input = fuzz::text_of(data, size);
    // Both the input as a whole object and the input as a commit's bytes under a header that fits them.
    const std::string framed = "commit " + std::to_string(input.size()) + std::string(1, '\0') + std::string(input);
    for (std::string_view object : {input, std::string_view(framed)}) {
        auto shown = git::shown_from_object(sha, object);
        if (!shown) continue;
        const std::string& out = *shown;
        fuzz::check(out.starts_with(sha + "\n") && out.ends_with("\n"), "the id opens and a line feed ends", out);
        const auto first = out.find('\n');
        const auto second = out.find('\n', first + 1);
        fuzz::check(second != std::string::npos && out.find('\n', second + 1) == out.size() - 1, "three lines", out);
        fuzz::check(out.find('\0') == std::string::npos, "no NUL", out);
        for (std::string_view text : {std::string_view(out).substr(first + 1, second - first - 1),
                                      std::string_view(out).substr(second + 1, out.size() - second - 2)}) {
            fuzz::check(text.empty() || (text.back() != ' ' && text.back() != '\t' && text.back() != '\r'),
                        "no trailing white space", out);
        }
    }
    return 0;
}
