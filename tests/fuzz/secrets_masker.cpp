// The masker on any secrets and text. Input: secret values, then the text, separated by 0x01 bytes.
// What masking hides is checked against a brute-force search for every pattern: each occurrence lies
// inside a hidden stretch, each hidden stretch is a union of occurrences, and the masked text is the text
// with exactly those stretches, widened to whole characters, replaced. No pattern survives masking, and a
// text that is UTF-8 stays so.
#include <algorithm>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "fuzz/fuzz.hpp"
#include "secrets/masker.hpp"

using namespace tarnwell;
using secrets::Masker;
using secrets::Span;

namespace {

using fuzz::fields;

// A pattern made of none of the mask's bytes can only show in a masked text where the text showed it.
bool apart_from_mask(std::string_view p) {
    return p.find_first_of(Masker::kMask.substr(0, 3)) == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = fields(fuzz::text_of(data, size));
    const std::string text = std::move(parts.back());
    parts.pop_back();
    const Masker masker(parts);

    for (const auto& p : masker.patterns())
        fuzz::check(p.size() >= Masker::kMinPattern, "no pattern is shorter than six bytes", p);
    for (std::size_t i = 1; i < masker.patterns().size(); ++i)
        fuzz::check(masker.patterns()[i - 1].size() >= masker.patterns()[i].size(), "patterns come longest first");

    // Every occurrence, by brute force: [begin, end) of each.
    std::vector<Span> found;
    for (const auto& p : masker.patterns())
        for (auto at = text.find(p); at != std::string::npos; at = text.find(p, at + 1))
            found.push_back({at, at + p.size()});
    std::sort(found.begin(), found.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
    // Overlapping occurrences merge; touching ones stay apart.
    std::vector<Span> want;
    for (const auto& s : found) {
        if (!want.empty() && s.begin < want.back().end)
            want.back().end = std::max(want.back().end, s.end);
        else
            want.push_back(s);
    }

    std::vector<Span> got;
    masker.covered(text, got);
    fuzz::check(got == want, "the hidden stretches are the union of the occurrences");
    fuzz::check(masker.occurs_in(text) == !want.empty(), "occurs_in agrees with the occurrences");

    // A mask takes the whole of each character it covers part of: a lead byte up to three continuation
    // bytes before the stretch, the continuation bytes (up to three) after it; stretches that come to
    // overlap so merge.
    std::vector<Span> whole;
    for (auto s : want) {
        for (std::size_t back = 1; back <= 3 && back <= s.begin && utf8::is_continuation(text[s.begin - back + 1]);
             ++back)
            if (static_cast<unsigned char>(text[s.begin - back]) >= 0xC0) {
                s.begin -= back;
                break;
            }
        for (int n = 0; n < 3 && s.end < text.size() && utf8::is_continuation(text[s.end]); ++n)
            ++s.end;
        if (!whole.empty() && s.begin < whole.back().end)
            whole.back().end = std::max(whole.back().end, s.end);
        else
            whole.push_back(s);
    }
    std::string expected;
    std::size_t from = 0;
    for (const auto& s : whole) {
        expected.append(text, from, s.begin - from);
        expected += Masker::kMask;
        from = s.end;
    }
    expected.append(text, from);
    const std::string masked = masker.mask(text);
    fuzz::check(masked == expected, "the masked text replaces exactly the hidden stretches");
    std::string in_place = text;
    fuzz::check(masker.mask_in_place(in_place) == !want.empty(), "mask_in_place says whether it changed");
    fuzz::check(in_place == masked, "mask_in_place masks as mask does");

    if (utf8::valid(text)) fuzz::check(utf8::valid(masked), "a text that is UTF-8 stays UTF-8");
    for (const auto& p : masker.patterns())
        if (apart_from_mask(p)) fuzz::check(masked.find(p) == std::string::npos, "no pattern survives masking", p);
    return 0;
}
