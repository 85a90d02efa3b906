// The document tree that YAML and JSON both load into, and the typed readers that turn a tree into
// records with serde-style messages naming the failing place:
//
//     "pipelines[0].jobs[0].on[0]: unknown variant `pr`, expected one of `push`, `pull_request`, `manual`
//      at line 8 column 14"
//
// A record reader is a function `Status decode(const doc::Value&, MyRecord&)` in the record's own
// namespace (found by argument-dependent lookup, so `std::vector<MyRecord>`, `std::optional<MyRecord>`
// and fields of that type read without further code):
//
//     Status decode(const doc::Value& v, JobFile& out) {
//         return doc::read_struct(v, "JobFile", doc::Unknown::refuse, {
//             doc::required("id", out.id),
//             doc::field("name", out.name),
//             doc::field("timeout", out.timeout),            // keeps the value already in `out` when absent
//             doc::field("on", out.on),                       // std::vector<model::Event>, its own decode
//         });
//     }
//     Result<JobFile> job = doc::read_yaml<JobFile>(text);
//
// Nothing here throws; every failure is an Error whose message() is the whole framed text.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tarnwell::doc {

// ---------------------------------------------------------------------------------------------------------------
// The tree

// A place in the source text. All 0-based; `column` counts characters, not bytes. Shown to users as
// "line {line+1} column {column+1}".
struct Mark {
    std::size_t line = 0;
    std::size_t column = 0;
    std::size_t offset = 0;  // from the start (YAML: characters, as libyaml counts; JSON: bytes); 0 only there
    friend bool operator==(const Mark&, const Mark&) = default;
};

// Line and column of byte offsets in one text, counted forward from its start: each mark resumes where the
// one before stopped, so marks taken in ascending order cost one pass over the text.
class LineCounter {
public:
    explicit LineCounter(std::string_view text) : text_(text) {}
    // The place of byte `offset`, no less than the last one asked (an offset past the end counts the whole
    // text); the mark's `offset` is the one asked.
    Mark at(std::size_t offset) {
        const std::size_t end = std::min(offset, text_.size());
        for (; scanned_ < end; ++scanned_) {
            const auto c = static_cast<unsigned char>(text_[scanned_]);
            if (c == '\n') {
                ++line_;
                column_ = 0;
            } else if ((c & 0xC0) != 0x80) {
                ++column_;
            }
        }
        return Mark{line_, column_, offset};
    }

private:
    std::string_view text_;
    std::size_t scanned_ = 0, line_ = 0, column_ = 0;
};

// `null` is a plain untagged YAML scalar that resolves to null (`~`, `null`, empty), or JSON null; its
// source text is kept in `text`. Every other scalar is `scalar`.
enum class Kind : std::uint8_t { null, scalar, sequence, mapping };

// How a scalar was written. JSON strings are `double_quoted`; JSON numbers, booleans and null are `plain`.
enum class Style : std::uint8_t { plain, single_quoted, double_quoted, literal, folded };

struct Pair;

struct Node {
    Kind kind = Kind::null;
    Style style = Style::plain;
    std::string text;         // a scalar's value (after YAML unescaping); empty for collections
    std::string tag;          // an explicit tag as libyaml resolved it ("tag:yaml.org,2002:str"), else empty
    Mark mark;                // where the node starts (JSON: just after its first token, see json::load)
    Mark end;                 // where the node ends
    std::vector<Node> items;  // a sequence's items
    std::vector<Pair> pairs;  // a mapping's pairs in document order; repeated keys are all kept

    bool is_null() const { return kind == Kind::null; }
    bool is_scalar() const { return kind == Kind::scalar || kind == Kind::null; }
    bool is_sequence() const { return kind == Kind::sequence; }
    bool is_mapping() const { return kind == Kind::mapping; }
    // The value of the first pair whose key is a scalar with this text, or nullptr.
    const Node* find(std::string_view key) const;
};

struct Pair {
    Node key;
    Node value;
};

// What a node means under the YAML 1.2 core schema. Only plain scalars without an explicit tag are
// resolved (null / bool / int / float / else string); quoted, literal, folded and tagged scalars are
// always strings. `on`, `yes`, `no`, `off` are strings.
enum class Type : std::uint8_t { null, boolean, integer, floating, string, sequence, mapping };
Type resolve(const Node& node);

// The core-schema reading of a scalar's text, for callers that want the number itself. Integers take
// `[-+]?[0-9]+`, `0x[0-9a-fA-F]+`, `0o[0-7]+`; nothing when the text is no integer or does not fit.
std::optional<std::int64_t> parse_signed(std::string_view text);
std::optional<std::uint64_t> parse_unsigned(std::string_view text);
std::optional<double> parse_float(std::string_view text);  // decimals, exponents, .inf, .nan (and ints)

// serde's description of a value for "invalid type: {unexpected}, expected {what}": string "abc"
// (escaped), integer `5`, floating point `1.5`, boolean `true`, unit value, sequence, map.
std::string describe(const Node& node);

// ---------------------------------------------------------------------------------------------------------------
// Loading

// The limits that keep hostile input from exhausting the stack or memory; beyond either the load fails
// with "recursion limit exceeded".
inline constexpr std::size_t kMaxDepth = 128;          // nesting of sequences and mappings
inline constexpr std::size_t kMaxAliasNodes = 10'000;  // nodes that alias expansion may copy in total

namespace yaml {
// Reads one YAML document into a tree. No document, or a null document, reads as an empty mapping (at the
// document's start). Errors: libyaml's "{problem} at line L column C[, {context} at line L column C]";
// "deserializing from YAML containing more than one document is not supported"; "unknown anchor" for an
// alias without its anchor; "recursion limit exceeded".
Result<Node> load(std::string_view text);
}  // namespace yaml

namespace json {
// Reads one JSON text into a tree, keeping repeated keys. Marks are "just after the token": the byte count
// the parser had consumed when it reported the value (a number's mark is one past its last digit).
// Errors are nlohmann's parse message without its bracketed id ("parse error at line 1, column 2: ...");
// nesting beyond kMaxDepth gives "recursion limit exceeded at line L column C".
Result<Node> load(std::string_view text);
}  // namespace json

// ---------------------------------------------------------------------------------------------------------------
// Typed reading

// YAML: a text field takes any scalar's source text (`name: 5` reads "5"). JSON: strict types, a number is
// never a text.
enum class Dialect : std::uint8_t { yaml, json };

// A node being read, with the dotted path that leads to it. Values are cheap views: they point at their
// node and hold the path text; they must not outlive the tree.
class Value {
public:
    Value(const Node& root, Dialect dialect) : node_(&root), dialect_(dialect), strict_(dialect == Dialect::json) {}

    const Node& node() const { return *node_; }
    Dialect dialect() const { return dialect_; }
    const std::string& path() const { return path_; }
    // True when texts take only scalars that resolve to strings: JSON, and inside an untagged form.
    bool strict() const { return strict_; }

    Value item(std::size_t index) const;                          // path "p[i]"
    Value member(std::string_view key, const Node& value) const;  // path "p.key" ("key" at the root)
    Value at(const Node& other) const;                            // another node on this path (a map's key)
    Value strict_copy() const;                                    // the same value read strictly

    // Frames a message with this value's path and mark: "[path: ]msg[ at line L column C]". The place is
    // left out when the mark is at offset 0 (a top-level mapping starting at 1:1).
    Error error(std::string_view message) const;
    Error error_at(std::string_view message, const Mark& mark) const;  // this path, another mark
    // "invalid type: {describe(node)}, expected {what}"
    Error invalid_type(std::string_view what) const;
    // "invalid value: {unexpected}, expected {what}"
    Error invalid_value(std::string_view unexpected, std::string_view what) const;

private:
    const Node* node_;
    Dialect dialect_;
    bool strict_;
    std::string path_;
};

// "`a`" for one name, "one of `a`, `b`, `c`" for several (the {} of "unknown field `k`, expected {}").
std::string expected_list(std::initializer_list<std::string_view> names);
std::string expected_list(const std::vector<std::string_view>& names);

// Scalars. Each answers the exact serde message on a mismatch.
Status decode(const Value& v, std::string& out);            // expected a string
Status decode(const Value& v, bool& out);                   // expected a boolean
Status decode(const Value& v, std::uint8_t& out);           // expected u8; out of range: invalid value
Status decode(const Value& v, std::uint16_t& out);          // expected u16
Status decode(const Value& v, std::uint32_t& out);          // expected u32
Status decode(const Value& v, std::uint64_t& out);          // expected u64
Status decode(const Value& v, std::int64_t& out);           // expected i64
Status decode(const Value& v, double& out);                 // expected f64 (integers accepted)
Status decode(const Value& v, std::filesystem::path& out);  // a text; "expected path string"
// The tree itself, unread (for callers that judge a part later).
Status decode(const Value& v, Node& out);

// A strict text: only a scalar that resolves to a string, in either dialect (what an untagged form's
// text alternative takes).
Result<std::string> string_only(const Value& v);

// A unit variant by name: the index into `names`, or "unknown variant `x`, expected one of ..."; a
// non-scalar gives "invalid type: ..., expected {what}".
Result<std::size_t> variant(const Value& v, std::initializer_list<std::string_view> names,
                            std::string_view what = "a string");

// The customization point: anything with a `decode(const Value&, T&)` found here or by ADL reads.
template <class T>
Status decode(const Value& v, std::optional<T>& out);  // null reads as none
template <class T>
Status decode(const Value& v, std::vector<T>& out);  // expected a sequence; items "p[i]"
template <class T>
Status decode(const Value& v, std::map<std::string, T>& out);  // expected a map; keys are texts; the
                                                               // last of repeated keys wins

template <class T>
Result<T> get(const Value& v) {
    T out{};
    if (auto s = decode(v, out); !s) return std::unexpected(std::move(s.error()));
    return out;
}

// One field of a struct reader. `read` decodes the field's value; it is called at most once.
struct Field {
    std::string_view key;
    bool required = false;
    std::function<Status(const Value&)> read;
};

// An optional field: when absent, the target keeps what it holds (so set defaults before reading).
template <class T>
Field field(std::string_view key, T& out);
// A required field: "missing field `key`" when absent.
template <class T>
Field required(std::string_view key, T& out);
// Fields with a reader of their own: `Status reader(const Value&)` or `Status reader(const Value&, T&)`.
template <class F>
Field field_with(std::string_view key, F reader, bool is_required = false);

enum class Unknown : std::uint8_t { refuse, ignore };

// Reads a mapping into fields, in this order:
//  1. not a mapping: "invalid type: {unexpected}, expected struct {name}" (a null value included);
//  2. pairs in document order: an unknown key gives "unknown field `k`, expected {expected_list}" (refuse
//     mode; at the key's mark); a known key seen again "duplicate field `k`" (at the mapping's mark, also
//     in ignore mode); any other value is decoded at once, so an early type error beats a later unknown key;
//  3. the first missing required field in declaration order: "missing field `k`" (at the mapping's mark).
Status read_struct(const Value& v, std::string_view name, Unknown mode, std::initializer_list<Field> fields);
Status read_struct(const Value& v, std::string_view name, Unknown mode, const std::vector<Field>& fields);

// Tries the forms in order, each reading strictly; the first that succeeds wins. When none does:
// "data did not match any variant of untagged enum {name}" at this value (the inner errors are dropped).
// A form that fails may have written part of what it reads into: read into a local, move it out on success.
Status untagged(const Value& v, std::string_view name,
                std::initializer_list<std::function<Status(const Value&)>> forms);

// Loads the text and decodes its root into T. Errors are the loader's or the reader's message.
template <class T>
Result<T> read_yaml(std::string_view text);
template <class T>
Result<T> read_json(std::string_view text);

// ---------------------------------------------------------------------------------------------------------------
// Writing

namespace json {
// Dumps without throwing: invalid UTF-8 becomes U+FFFD. indent < 0: compact; else pretty with that indent.
std::string dump(const nlohmann::json& value, int indent = -1);
std::string dump(const nlohmann::ordered_json& value, int indent = -1);
}  // namespace json

namespace yaml {
// A text as a YAML scalar that reads back as the same text, also at the start of a line: plain when that is
// safe (printable ASCII that resolves to a string, no indicator or document marker, not a YAML 1.1 boolean
// word such as `on`), else double-quoted with YAML escapes for every character a YAML reader refuses or
// folds as it stands. Bytes that are not UTF-8 cannot be written in YAML and become U+FFFD.
std::string scalar(std::string_view text);

// A block mapping written key by key, in call order. Keys are written as `scalar`; a key longer than the
// 1024 characters that YAML allows an implicit key is written in the explicit form ("? key", then ": value").
class Writer {
public:
    Writer& text(std::string_view key, std::string_view value);
    Writer& integer(std::string_view key, std::uint64_t value);
    Writer& boolean(std::string_view key, bool value);
    Writer& null(std::string_view key);
    Writer& texts(std::string_view key, const std::vector<std::string>& values);  // `[]` when empty
    // The document: one "key: value" line per call, list items as "- item" lines under their key.
    const std::string& str() const { return out_; }

private:
    std::string out_;
};
}  // namespace yaml

// ---------------------------------------------------------------------------------------------------------------
// Template definitions

template <class T>
Status decode(const Value& v, std::optional<T>& out) {
    if (v.node().is_null()) {
        out.reset();
        return {};
    }
    T value{};
    if (auto s = decode(v, value); !s) return s;
    out = std::move(value);
    return {};
}

template <class T>
Status decode(const Value& v, std::vector<T>& out) {
    if (!v.node().is_sequence()) return std::unexpected(v.invalid_type("a sequence"));
    std::vector<T> items;
    items.reserve(v.node().items.size());
    for (std::size_t i = 0; i < v.node().items.size(); ++i) {
        T value{};
        if (auto s = decode(v.item(i), value); !s) return s;
        items.push_back(std::move(value));
    }
    out = std::move(items);
    return {};
}

template <class T>
Status decode(const Value& v, std::map<std::string, T>& out) {
    if (!v.node().is_mapping()) return std::unexpected(v.invalid_type("a map"));
    std::map<std::string, T> entries;
    for (const auto& p : v.node().pairs) {
        std::string k;
        if (auto s = decode(v.at(p.key), k); !s) return s;
        T value{};
        if (auto s = decode(v.member(k, p.value), value); !s) return s;
        entries.insert_or_assign(std::move(k), std::move(value));
    }
    out = std::move(entries);
    return {};
}

template <class T>
Field field(std::string_view key, T& out) {
    return Field{key, false, [&out](const Value& v) -> Status { return decode(v, out); }};
}

template <class T>
Field required(std::string_view key, T& out) {
    return Field{key, true, [&out](const Value& v) -> Status { return decode(v, out); }};
}

template <class F>
Field field_with(std::string_view key, F reader, bool is_required) {
    return Field{key, is_required, std::function<Status(const Value&)>(std::move(reader))};
}

template <class T>
Result<T> read_yaml(std::string_view text) {
    auto root = yaml::load(text);
    if (!root) return std::unexpected(std::move(root.error()));
    return get<T>(Value(*root, Dialect::yaml));
}

template <class T>
Result<T> read_json(std::string_view text) {
    auto root = json::load(text);
    if (!root) return std::unexpected(std::move(root.error()));
    return get<T>(Value(*root, Dialect::json));
}

}  // namespace tarnwell::doc
