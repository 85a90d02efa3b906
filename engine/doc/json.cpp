// JSON through nlohmann's SAX parser into the tree. The DOM would keep only the last of two equal keys and
// knows no places; the SAX callbacks carry neither, so the text is fed through an iterator that counts the
// bytes consumed, and each callback marks the node at that count.
#include <iterator>

#include "doc/doc.hpp"

namespace tarnwell::doc::json {

namespace {

// The parser may copy its iterators, so the count lives behind a pointer that all copies share;
// the Builder that owns it must outlive them.
struct CountingIt {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p;
    const char* base;
    std::size_t* pos;

    reference operator*() const { return *p; }
    CountingIt& operator++() {
        ++p;
        *pos = std::size_t(p - base);
        return *this;
    }
    CountingIt operator++(int) {
        auto t = *this;
        ++*this;
        return t;
    }
    bool operator==(const CountingIt& o) const { return p == o.p; }
};

using Json = nlohmann::json;

class Builder : public nlohmann::json_sax<Json> {
public:
    explicit Builder(std::string_view text) : lines_(text) {}

    // Bytes read so far, written by CountingIt. A callback runs once its token has been read, so
    // marks lie behind the token: in `{"a":1}` the key is marked at 4. A number is read one byte
    // further, because only the next character shows that it has ended.
    std::size_t pos = 0;
    std::optional<Node> root;
    std::optional<Error> error;

    bool null() override { return scalar(Kind::null, Style::plain, "null"); }
    bool boolean(bool v) override { return scalar(Kind::scalar, Style::plain, v ? "true" : "false"); }
    bool number_integer(number_integer_t v) override { return scalar(Kind::scalar, Style::plain, std::to_string(v)); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(Kind::scalar, Style::plain, std::to_string(v)); }
    // The source text is kept, so nothing is lost to rounding. An integer too large for 64 bits
    // also arrives here, with all its digits.
    bool number_float(number_float_t, const string_t& s) override { return scalar(Kind::scalar, Style::plain, s); }
    // The quoted style makes `resolve` answer string even for texts such as "12" or "true".
    bool string(string_t& s) override { return scalar(Kind::scalar, Style::double_quoted, std::move(s)); }
    bool binary(binary_t&) override { return scalar(Kind::null, Style::plain, "null"); }

    bool start_object(std::size_t) override { return open(Kind::mapping); }
    bool start_array(std::size_t) override { return open(Kind::sequence); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& k) override {
        // Keys arrive only inside an open object, so the stack is not empty. The key waits here
        // until `attach` pairs it with its value; a repeated key simply makes a second pair.
        Frame& f = stack_.back();
        f.key = Node{};
        f.key.kind = Kind::scalar;
        f.key.style = Style::double_quoted;
        f.key.text = std::move(k);
        f.key.mark = f.key.end = mark();
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        std::string what = ex.what();
        // "[json.exception.parse_error.101] parse error at ...": the bracketed id means nothing to users.
        if (what.starts_with('[')) {
            auto close = what.find("] ");
            if (close != std::string::npos) what.erase(0, close + 2);
        }
        error = Error(std::move(what));
        return false;
    }

private:
    struct Frame {
        Node node;
        Node key;
    };

    Mark mark() { return lines_.at(pos); }

    bool scalar(Kind kind, Style style, std::string text) {
        Node n;
        n.kind = kind;
        n.style = style;
        n.text = std::move(text);
        n.mark = n.end = mark();
        attach(std::move(n));
        return true;
    }

    bool open(Kind kind) {
        Mark m = mark();
        // Checked before the push, so at most kMaxDepth containers are open at once. The error is
        // set before false stops the parser, because `load` reads it afterwards.
        if (stack_.size() >= kMaxDepth) {
            error = Error("recursion limit exceeded at line " + std::to_string(m.line + 1) + " column " +
                          std::to_string(m.column + 1));
            return false;
        }
        Frame f;
        f.node.kind = kind;
        f.node.mark = m;
        stack_.push_back(std::move(f));
        return true;
    }

    bool close() {
        // The node is moved out before its frame goes, and the frame goes before `attach`, which
        // must find the parent on top, or an empty stack for the root.
        Node n = std::move(stack_.back().node);
        stack_.pop_back();
        n.end = mark();
        attach(std::move(n));
        return true;
    }

    void attach(Node n) {
        if (stack_.empty()) {
            root = std::move(n);
            return;
        }
        Frame& f = stack_.back();
        // A sequence frame makes no use of its key. In a mapping the waiting key is moved out, and
        // `key` puts a fresh node there before the next value.
        if (f.node.kind == Kind::sequence)
            f.node.items.push_back(std::move(n));
        else
            f.node.pairs.push_back(Pair{std::move(f.key), std::move(n)});
    }

    LineCounter lines_;
    std::vector<Frame> stack_;
};

}  // namespace

Result<Node> load(std::string_view text) {
    Builder b(text);
    const char* begin = text.data();
    const char* end = begin + text.size();
    try {
        bool ok = Json::sax_parse(CountingIt{begin, begin, &b.pos}, CountingIt{end, begin, &b.pos}, &b);
        // False means a callback stopped the parse; the reason it left in `error` is preferred to
        // the general message.
        if (!ok || !b.root) {
            if (b.error) return std::unexpected(std::move(*b.error));
            return fail("parse error: unexpected end of input");
        }
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    return std::move(*b.root);
}

}  // namespace tarnwell::doc::json
