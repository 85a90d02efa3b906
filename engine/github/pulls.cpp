// The pull-request listing and its reader.
#include <limits>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "github/github.hpp"

namespace tarnwell::github {

namespace {

using nlohmann::json;

constexpr std::size_t kPerPage = 100;
constexpr int kMaxPages = 5;

// How a value that does not fit is named in a message, as serde words it.
std::string unexpected(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case json::value_t::number_float:
            return "floating point `" + v.dump() + "`";
        case json::value_t::string:
            return "string " + v.dump(-1, ' ', false, json::error_handler_t::replace);
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

Error invalid_type(const json& v, std::string_view expected) {
    return Error("invalid type: " + unexpected(v) + ", expected " + std::string(expected));
}

Error missing(std::string_view field) {
    return Error("missing field `" + std::string(field) + "`");
}

// A text field that may be absent or null.
Result<std::string> opt_text(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string"));
    return it->get<std::string>();
}

Result<PullRequest> read_pull(const json& v) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, "struct RawPull"));
    PullRequest pr;

    auto number = v.find("number");
    if (number == v.end()) return std::unexpected(missing("number"));
    if (number->is_number_unsigned()) {
        auto u = number->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(Error("invalid value: integer `" + std::to_string(u) + "`, expected i64"));
        pr.number = static_cast<std::int64_t>(u);
    } else if (number->is_number_integer()) {
        pr.number = number->get<std::int64_t>();
    } else {
        return std::unexpected(invalid_type(*number, "i64"));
    }

    auto title = opt_text(v, "title");
    if (!title) return std::unexpected(std::move(title.error()));
    pr.title = std::move(*title);

    if (auto draft = v.find("draft"); draft != v.end() && !draft->is_null()) {
        if (!draft->is_boolean()) return std::unexpected(invalid_type(*draft, "a boolean"));
        pr.draft = draft->get<bool>();
    }

    auto association = opt_text(v, "author_association");
    if (!association) return std::unexpected(std::move(association.error()));
    pr.trusted = *association == "COLLABORATOR" || *association == "MEMBER" || *association == "OWNER";

    auto head = v.find("head");
    if (head == v.end()) return std::unexpected(missing("head"));
    if (!head->is_object()) return std::unexpected(invalid_type(*head, "struct RawHead"));
    auto sha = head->find("sha");
    if (sha == head->end()) return std::unexpected(missing("sha"));
    if (!sha->is_string()) return std::unexpected(invalid_type(*sha, "a string"));
    pr.sha = sha->get<std::string>();
    return pr;
}

// "line L column C" of the character at a byte offset, both counted from 1.
std::string place(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') ++line, line_start = i + 1;
    auto column = utf8::count(text.substr(line_start, offset - line_start)) + 1;
    return "line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace

Result<std::vector<PullRequest>> parse_pulls(std::string_view text) {
    auto fail_list = [](Error e) { return std::unexpected(std::move(e).context("GitHub's list of pull requests")); };
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        return fail_list(Error("invalid JSON at " + place(text, e.byte == 0 ? 0 : e.byte - 1)));
    } catch (const std::exception&) {
        return fail_list(Error("invalid JSON"));
    }
    if (!doc.is_array()) return fail_list(invalid_type(doc, "a sequence"));
    std::vector<PullRequest> out;
    out.reserve(doc.size());
    for (const auto& item : doc) {
        auto pr = read_pull(item);
        if (!pr) return fail_list(std::move(pr.error()));
        out.push_back(std::move(*pr));
    }
    return out;
}

asio::awaitable<Result<std::vector<PullRequest>>> open_pulls(const http::Client& http, std::string api,
                                                             std::string token, std::string repo) {
    auto listed = co_await open_pulls_capped(http, std::move(api), std::move(token), std::move(repo));
    if (!listed) co_return fail(std::move(listed.error()));
    co_return std::move(listed->pulls);
}

asio::awaitable<Result<OpenPulls>> open_pulls_capped(const http::Client& http, std::string api, std::string token,
                                                     std::string repo) {
    // The owner/name goes into the URL path: anything but two plain parts could reach another endpoint.
    if (!valid_repo(repo)) co_return fail("'" + repo + "' is not a GitHub repository (owner/name)");
    std::vector<PullRequest> all;
    // Stays set only when the last page allowed came back full: more may follow that were not asked for.
    bool cut = true;
    for (int page = 1; page <= kMaxPages; ++page) {
        auto url = api + "/repos/" + repo +
                   "/pulls?state=open&sort=created&direction=asc&per_page=" + std::to_string(kPerPage) +
                   "&page=" + std::to_string(page);
        auto req = client(http, "GET", std::move(url), token);
        auto sent = co_await std::move(req).send();
        if (!sent) co_return fail(sent.error().error().context("asking GitHub for pull requests"));
        if (!sent->success())
            co_return fail("GitHub answered " + http::status_text(sent->status) + " for the pull requests of " + repo);
        auto entries = parse_pulls(utf8::lossy(sent->body));
        if (!entries) co_return fail(std::move(entries.error()));
        bool last = entries->size() < kPerPage;
        for (auto& pr : *entries)
            all.push_back(std::move(pr));
        if (last) {
            cut = false;
            break;
        }
    }
    if (all.size() > kMaxPulls) {
        all.resize(kMaxPulls);
        cut = true;
    }
    co_return OpenPulls{std::move(all), cut};
}

}  // namespace tarnwell::github
