/*
 * Turns parsed document values into reports and outcomes, and outcomes into words and back. A
 * report takes two passes over one mapping: the first finds the tag `t`, the second reads the
 * fields which that tag calls for. Words and enum values are tied by position in the tables.
 */
#include "runner/report.hpp"

#include <limits>

#include "base/utf8.hpp"

namespace tarnwell::runner {

namespace {

// In the order of Report::Kind, since decode casts the matched position to the enum: "problem" at
// 3 becomes Kind::problem. A new kind also needs an entry in decode's variant list and a case in
// its switch.
constexpr std::string_view kTags[] = {"log", "step", "summary", "problem", "label", "warning"};
constexpr std::string_view kOutcomes[] = {"success", "failed", "cancelled", "timed_out"};

// C0 controls, DEL and C1 controls (the Unicode Cc category).
bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

Status read_kind(const doc::Value& v, std::string& out) {
    std::string k;
    if (auto s = doc::decode(v, k); !s) return s;
    std::size_t pos = 0;
    // One step of utf8::next must reach the end: "é" is two bytes and passes, "ab" stops at 1 of 2
    // and is refused. Validity is tested first, so next sees only well-formed text.
    const bool one = !k.empty() && utf8::valid(k) && (utf8::next(k, pos), pos == k.size());
    if (!one) return std::unexpected(v.invalid_value(doc::describe(v.node()), "a character"));
    pos = 0;
    if (is_control(utf8::next(k, pos))) {
        return std::unexpected(v.invalid_value(doc::describe(v.node()), "a log kind that is not a control character"));
    }
    out = std::move(k);
    return {};
}

Status read_index(const doc::Value& v, std::int64_t& out) {
    std::uint64_t n = 0;
    if (auto s = doc::decode(v, n); !s) return s;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Clamped while still unsigned: cast first, 9223372036854775808 would turn negative instead of
    // becoming 9223372036854775807.
    out = static_cast<std::int64_t>(std::min(n, kMax));
    return {};
}

}  // namespace

Status decode(const doc::Value& v, Report& out) {
    const doc::Node& map = v.node();
    if (!map.is_mapping()) return std::unexpected(v.invalid_type("internally tagged enum Report"));
    const doc::Node* tag = nullptr;
    // The tag decides which struct to read and may stand anywhere among the members, so it is
    // looked up first; the walk goes on after a match to catch a second `t`.
    for (const auto& p : map.pairs) {
        if (!p.key.is_scalar() || p.key.text != "t") continue;
        if (tag) return std::unexpected(v.error("duplicate field `t`"));
        tag = &p.value;
    }
    if (!tag) return std::unexpected(v.error("missing field `t`"));
    auto which = doc::variant(v.member("t", *tag), {kTags[0], kTags[1], kTags[2], kTags[3], kTags[4], kTags[5]},
                              "variant identifier");
    if (!which) return std::unexpected(std::move(which.error()));

    Report r;
    r.kind = static_cast<Report::Kind>(*which);
    // The tag is decoded already, so its reader accepts it unread.
    auto tag_field = doc::field_with("t", [](const doc::Value&) -> Status { return {}; });
    Status s;
    switch (r.kind) {
        case Report::Kind::log:
            s = doc::read_struct(v, "log", doc::Unknown::ignore,
                                 {tag_field,
                                  doc::field_with(
                                      "k", [&](const doc::Value& f) { return read_kind(f, r.log_kind); }, true),
                                  doc::required("text", r.text)});
            break;
        case Report::Kind::step:
            s = doc::read_struct(v, "step", doc::Unknown::ignore,
                                 {tag_field,
                                  doc::field_with(
                                      "index", [&](const doc::Value& f) { return read_index(f, r.index); }, true),
                                  doc::required("name", r.text)});
            break;
        case Report::Kind::summary:
        case Report::Kind::problem:
        case Report::Kind::label:
            s = doc::read_struct(v, kTags[*which], doc::Unknown::ignore, {tag_field, doc::required("text", r.text)});
            break;
        case Report::Kind::warning:
            s = doc::read_struct(v, "warning", doc::Unknown::ignore, {tag_field});
            break;
    }
    if (!s) return s;
    // Assigned only after all fields were read, so a failed decode leaves the caller's report as
    // it was.
    out = std::move(r);
    return {};
}

std::string_view as_str(Outcome o) {
    return kOutcomes[static_cast<std::size_t>(o)];
}

std::optional<Outcome> parse_outcome(std::string_view word) {
    for (std::size_t i = 0; i < std::size(kOutcomes); ++i) {
        if (kOutcomes[i] == word) return static_cast<Outcome>(i);
    }
    return std::nullopt;
}

Status decode(const doc::Value& v, Outcome& out) {
    auto i = doc::variant(v, {kOutcomes[0], kOutcomes[1], kOutcomes[2], kOutcomes[3]});
    if (!i) return std::unexpected(std::move(i.error()));
    out = static_cast<Outcome>(*i);
    return {};
}

}  // namespace tarnwell::runner
