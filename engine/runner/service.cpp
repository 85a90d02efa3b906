/*
 * Turns a line of step output into reports: a service message becomes the reports its name calls
 * for, any other line becomes one log report. The line is masked before it is parsed, and
 * attribute values are masked again once their escapes are undone. Reports are appended to the
 * caller's vector, so what it held before stays.
 */
#include "runner/service.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/utf8.hpp"

namespace tarnwell::runner {

namespace {

// Whether a masked line may be a service message: its first character that is not white space is "#". A
// byte above ASCII may begin Unicode white space, so such lines take the full check.
bool may_be_service(std::string_view line) {
    // The shortest service message is the 11-byte prefix plus the closing bracket, 12 bytes in
    // all.
    if (line.size() < 12) return false;
    for (char c : line) {
        if (c == ' ' || (c >= '\t' && c <= '\r')) continue;
        return c == '#' || static_cast<unsigned char>(c) >= 0x80;
    }
    return false;
}

std::size_t skip_white(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        std::size_t next = pos;
        if (!utf8::is_white_space(utf8::next(s, next))) break;
        pos = next;
    }
    return pos;
}

// Undoes the bar escapes: `|n` gives a line feed, `|r` gives nothing, and a bar before any other
// byte gives that byte, so `a||b|'c` becomes `a|b'c`. A lone bar at the end is dropped.
std::string unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '|') {
            out.push_back(raw[i]);
            continue;
        }
        if (i + 1 == raw.size()) break;
        const char n = raw[++i];
        if (n == 'n') {
            out.push_back('\n');
        } else if (n != 'r') {
            out.push_back(n);
        }
    }
    return out;
}

using Attrs = std::vector<std::pair<std::string, std::string>>;

// Reads key='value' pairs until the input ends or no quote follows a key; the pairs read up to
// there are kept.
Attrs read_attrs(std::string_view s, const secrets::Masker& masker) {
    Attrs attrs;
    std::size_t pos = 0;
    for (;;) {
        pos = skip_white(s, pos);
        if (pos >= s.size()) break;
        std::size_t key_end = s.find_first_of("='", pos);
        if (key_end == std::string_view::npos) key_end = s.size();
        std::string key(utf8::trim(s.substr(pos, key_end - pos)));
        pos = key_end;
        if (pos < s.size() && s[pos] == '=') ++pos;
        if (pos >= s.size() || s[pos] != '\'') break;
        const std::size_t start = ++pos;
        // A bar takes the byte after it along, so `|'` does not close the value. A bar as the last
        // byte carries pos one past the end, which the min below takes back before substr.
        while (pos < s.size() && s[pos] != '\'')
            pos += s[pos] == '|' ? 2 : 1;
        pos = std::min(pos, s.size());
        std::string value = unescape(s.substr(start, pos - start));
        // Masking the line could not see a secret broken up by escapes: `ab|'cd` shows the secret
        // `ab'cd` only once unescaped.
        masker.mask_in_place(value);
        // With no closing quote pos is now s.size() + 1; skip_white returns it unchanged and the
        // size test ends the loop.
        ++pos;  // past the closing quote, if there was one
        // A repeated key keeps its first place but takes the last value.
        auto same = std::ranges::find_if(attrs, [&](const auto& a) { return a.first == key; });
        if (same != attrs.end()) {
            same->second = std::move(value);
        } else {
            attrs.emplace_back(std::move(key), std::move(value));
        }
    }
    return attrs;
}

// Moves the value out, so a key can be taken only once; a missing key gives an empty string.
std::string take(Attrs& attrs, std::string_view key) {
    auto a = std::ranges::find_if(attrs, [&](const auto& kv) { return kv.first == key; });
    return a == attrs.end() ? std::string() : std::move(a->second);
}

void service_reports(std::string_view body, const secrets::Masker& masker, std::vector<Report>& out) {
    std::size_t name_end = 0, rest = body.size();
    while (name_end < body.size()) {
        std::size_t next = name_end;
        if (utf8::is_white_space(utf8::next(body, next))) {
            rest = next;
            break;
        }
        name_end = next;
    }
    const std::string_view name = body.substr(0, name_end);
    // A message with any other name is swallowed: it adds no report, not even a log line.
    if (name != "message" && name != "buildStatus" && name != "buildProblem" && name != "buildNumber") return;
    Attrs attrs = read_attrs(body.substr(rest), masker);
    if (name == "message") {
        const std::string status = take(attrs, "status");
        if (status == "ERROR" || status == "WARNING" || status == "FAILURE") {
            out.push_back(Report::warning());
            out.push_back(Report::log(kWarningOutput, take(attrs, "text")));
        } else {
            out.push_back(Report::log(kOutput, take(attrs, "text")));
        }
    } else if (name == "buildStatus") {
        out.push_back(Report::summary(take(attrs, "text")));
    } else if (name == "buildProblem") {
        out.push_back(Report::problem(take(attrs, "description")));
    } else {
        out.push_back(Report::label(take(attrs, "")));
    }
}

constexpr std::string_view kServicePrefix = "##teamcity[";

// The body of a service message line ("##teamcity[" … "]" with white space around), if it is one.
std::optional<std::string_view> service_body(std::string_view line) {
    // The result is a view into the line, which must outlive it.
    if (!may_be_service(line)) return std::nullopt;
    const std::string_view t = utf8::trim(line);
    if (t.size() > kServicePrefix.size() && t.starts_with(kServicePrefix) && t.ends_with(']'))
        return t.substr(kServicePrefix.size(), t.size() - kServicePrefix.size() - 1);
    return std::nullopt;
}

}  // namespace

// Expects a line that is masked already; the masker is used here only for attribute values.
void masked_line_reports(std::string line, const secrets::Masker& masker, std::vector<Report>& out) {
    if (auto body = service_body(line)) {
        service_reports(*body, masker, out);
        return;
    }
    out.push_back(Report::log(kOutput, std::move(line)));
}

// Uses the same test as masked_line_reports, so true means that function would add the line
// unchanged as one log report.
bool is_plain_output(std::string_view masked_line) {
    return !service_body(masked_line);
}

void line_reports(std::string line, const secrets::Masker& masker, std::vector<Report>& out) {
    masker.mask_in_place(line);
    masked_line_reports(std::move(line), masker, out);
}

}  // namespace tarnwell::runner
