// The settings reader on any text; settings it reads, written as the settings file, read back equal.
#include <string>

#include "config/settings.hpp"
#include "fuzz/fuzz.hpp"

using namespace tarnwell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto settings = config::Settings::parse(fuzz::text_of(data, size));
    if (!settings) return 0;
    const std::string text = settings->to_yaml();
    auto again = config::Settings::parse(text);
    fuzz::check(again.has_value(), "written settings read back", text + "\n" + (again ? "" : again.error().text()));
    fuzz::check(*again == *settings, "written settings read back equal", text);
    (void)settings->to_json().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return 0;
}
