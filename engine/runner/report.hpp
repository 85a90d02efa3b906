// What a running job tells the engine (`Report`) and how its steps ended (`Outcome`). This machine's runner
// hands reports over as values; a build agent sends them as JSON, which only the engine reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "doc/doc.hpp"

namespace tarnwell::runner {

// Log kinds the engine itself writes. Agents may send any other single character that is not a control
// character.
inline constexpr std::string_view kOutput = "o";
inline constexpr std::string_view kWarningOutput = "w";
inline constexpr std::string_view kRemark = "e";
inline constexpr std::string_view kError = "x";
inline constexpr std::string_view kStepHeader = "s";

struct Report {
    enum class Kind : std::uint8_t { log, step, summary, problem, label, warning };

    Kind kind = Kind::log;
    std::string log_kind;    // log: one character (UTF-8); "k" in the JSON form
    std::int64_t index = 0;  // step: counted from 0
    // log: the text (may hold line feeds); step: the step's name; summary, problem, label: the text.
    std::string text;

    static Report log(std::string_view log_kind, std::string text) {
        return {Kind::log, std::string(log_kind), 0, std::move(text)};
    }
    static Report step(std::int64_t index, std::string name) { return {Kind::step, {}, index, std::move(name)}; }
    static Report summary(std::string text) { return {Kind::summary, {}, 0, std::move(text)}; }
    static Report problem(std::string text) { return {Kind::problem, {}, 0, std::move(text)}; }
    static Report label(std::string text) { return {Kind::label, {}, 0, std::move(text)}; }
    static Report warning() { return {Kind::warning, {}, 0, {}}; }

    friend bool operator==(const Report&, const Report&) = default;
};

// The JSON form: {"t": "log", "k": …, "text": …}, {"t": "step", "index": …, "name": …}, {"t": "summary",
// "text": …}, {"t": "problem", "text": …}, {"t": "label", "text": …}, {"t": "warning"}. Other members are
// ignored; a member given twice is refused ("duplicate field `k`"); an unknown tag gives "unknown variant
// `x`, expected one of `log`, …". `k` must be one character and not a control character (a tab or line
// break in it would break the job log's line format); an index above the 64-bit signed range is clamped.
Status decode(const doc::Value& v, Report& out);

enum class Outcome : std::uint8_t { success, failed, cancelled, timed_out };

// "success", "failed", "cancelled", "timed_out".
std::string_view as_str(Outcome o);
std::optional<Outcome> parse_outcome(std::string_view word);
// Any other string: "unknown variant `x`, expected one of `success`, `failed`, `cancelled`, `timed_out`".
Status decode(const doc::Value& v, Outcome& out);

}  // namespace tarnwell::runner
