// The toggles reader on any text, for the channel named on the input's first line. A line can only switch
// something on, so the toggles of every leading part of a file that reads are contained in the file's own:
// its stages are a leading part of the file's stages (first switched on first, never repeated), its flags
// are among the file's flags.
#include <algorithm>
#include <string>

#include "chain/toggles.hpp"
#include "fuzz/fuzz.hpp"

using namespace tarnwell;

namespace {

bool within(const chain::Toggles& part, const chain::Toggles& whole) {
    return part.stages.size() <= whole.stages.size() &&
           std::equal(part.stages.begin(), part.stages.end(), whole.stages.begin()) && (!part.notify || whole.notify) &&
           (!part.previews || whole.previews) && (!part.preview_deploys || whole.preview_deploys) &&
           (!part.store_upload || whole.store_upload) && (!part.trigger || whole.trigger) &&
           (!part.strict || whole.strict) && (!part.airgap_strict || whole.airgap_strict);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::text_of(data, size);
    auto nl = input.find('\n');
    const std::string_view channel = input.substr(0, nl);
    const std::string_view text = nl == std::string_view::npos ? std::string_view{} : input.substr(nl + 1);
    auto whole = chain::parse_toggles(text, channel);
    if (!whole) {
        fuzz::check(whole.error().text().starts_with("toggles: "), "a refusal says it is the toggles'");
        return 0;
    }
    for (std::size_t i = 0; i < whole->stages.size(); ++i)
        fuzz::check(
            std::find(whole->stages.begin() + i + 1, whole->stages.end(), whole->stages[i]) == whole->stages.end(),
            "no stage is switched on twice");
    // Every line break for short files, about 64 of them spread over a long one (each check reads the file again).
    const std::size_t step = text.size() / 64 + 1;
    for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + step)) {
        auto part = chain::parse_toggles(text.substr(0, at), channel);
        fuzz::check(part.has_value(), "a leading part of a file that reads reads");
        fuzz::check(within(*part, *whole), "a leading part switches on no more than the whole file");
    }
    return 0;
}
