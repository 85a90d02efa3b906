// Compact JSON written straight into a string: byte for byte what `json::dump` writes for the same value
// built as a tree, without building the tree. The API's most frequent and largest answers (run lists, a run
// with its jobs, the overview) are written this way.
//
// The dump writes an object's keys in ascending byte order, so the caller gives them in that order; a debug
// build aborts with a message on a key out of order or repeated, on a key outside an object, on a value in
// an object without its key and on an end that does not match. Texts are escaped as the dump escapes them
// (`"` and `\`, controls as \b \f \n \r \t or \u00xx, everything else as it is), and a text that is not
// well-formed UTF-8 is written as the dump writes it with U+FFFD in place of each ill-formed stretch.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tarnwell::doc::json {

class Writer;

// A record the writer takes as a value: one with `void write_json(Writer&, const T&)` beside it.
template <class T>
concept Writable = requires(Writer& w, const T& v) {
    write_json(w, v);
};

class Writer {
public:
    // Appends to `out`, which may already hold text; one value is written at the top level.
    explicit Writer(std::string& out) : out_(out) {}

    Writer& object();
    Writer& end_object();
    Writer& array();
    Writer& end_array();
    // The key of the next member, inside an object.
    Writer& key(std::string_view key);

    Writer& value(std::string_view text);
    Writer& value(const std::string& text) { return value(std::string_view(text)); }
    Writer& value(const char* text) { return value(std::string_view(text)); }
    Writer& value(bool b);
    Writer& value(std::nullptr_t);
    template <std::integral I>
    requires(!std::same_as<I, bool>) Writer& value(I n) {
        if constexpr (std::is_signed_v<I>)
            return number(static_cast<std::int64_t>(n));
        else
            return number(static_cast<std::uint64_t>(n));
    }
    template <class T>
    Writer& value(const std::optional<T>& v) {
        return v ? value(*v) : value(nullptr);
    }
    template <class T>
    Writer& value(const std::vector<T>& items) {
        array();
        for (const auto& item : items)
            value(item);
        return end_array();
    }
    // An object of texts; std::map's order is the dump's.
    Writer& value(const std::map<std::string, std::string>& members);
    template <Writable T>
    Writer& value(const T& record) {
        write_json(*this, record);
        return *this;
    }

    // A value already written as compact JSON in the dump's form (a small part dumped from a tree).
    Writer& raw(std::string_view json);

    // `key(k).value(v)`.
    template <class T>
    Writer& member(std::string_view k, const T& v) {
        key(k);
        return value(v);
    }

private:
    Writer& number(std::int64_t n);
    Writer& number(std::uint64_t n);
    // The comma before a value or key, and the checks of where it stands.
    void before_value();
    void open(bool is_object);
    void close(bool is_object);

    std::string& out_;
    // One bit per open level (the innermost lowest): set once the level holds an element. Nesting deeper than
    // its width is a broken invariant.
    std::uint64_t filled_ = 0;
    int depth_ = 0;
    bool after_key_ = false;
#ifndef NDEBUG
    struct Level {
        bool is_object;
        std::optional<std::string> last_key;
    };
    std::vector<Level> levels_;
#endif
};

// A JSON string as the dump writes one, appended to `out`.
void append_text(std::string& out, std::string_view text);

}  // namespace tarnwell::doc::json
