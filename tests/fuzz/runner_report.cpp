// The reader of the reports an agent sends, on any JSON text (a list of reports, as in the reports body).
// Every report it takes has a one-character log kind that is no control character, and reads back equal
// from its own JSON form.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "doc/doc.hpp"
#include "fuzz/fuzz.hpp"
#include "runner/report.hpp"

using namespace tarnwell;
using runner::Report;

namespace {

nlohmann::json form(const Report& r) {
    switch (r.kind) {
        case Report::Kind::log:
            return {{"t", "log"}, {"k", r.log_kind}, {"text", r.text}};
        case Report::Kind::step:
            return {{"t", "step"}, {"index", r.index}, {"name", r.text}};
        case Report::Kind::summary:
            return {{"t", "summary"}, {"text", r.text}};
        case Report::Kind::problem:
            return {{"t", "problem"}, {"text", r.text}};
        case Report::Kind::label:
            return {{"t", "label"}, {"text", r.text}};
        case Report::Kind::warning:
            return {{"t", "warning"}};
    }
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reports = doc::read_json<std::vector<Report>>(fuzz::text_of(data, size));
    if (!reports) {
        fuzz::check(!reports.error().text().empty(), "a refusal says why");
        return 0;
    }
    nlohmann::json all = nlohmann::json::array();
    for (const auto& r : *reports) {
        if (r.kind == Report::Kind::log) {
            std::size_t pos = 0;
            const char32_t c = utf8::next(r.log_kind, pos);
            fuzz::check(pos == r.log_kind.size() && !r.log_kind.empty(), "a log kind is one character", r.log_kind);
            fuzz::check(c >= 0x20 && c != 0x7f && !(c >= 0x80 && c < 0xa0), "a log kind is no control character",
                        r.log_kind);
        }
        all.push_back(form(r));
    }
    const std::string text = doc::json::dump(all);
    auto again = doc::read_json<std::vector<Report>>(text);
    fuzz::check(again.has_value(), "written reports read back", text + "\n" + (again ? "" : again.error().text()));
    fuzz::check(*again == *reports, "written reports read back equal", text);
    return 0;
}
