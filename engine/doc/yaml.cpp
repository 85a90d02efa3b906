// YAML through libyaml's event API into the tree. The tree is built with an explicit stack, so nesting
// costs no native stack; nesting and alias expansion are capped so hostile input ends in an error.
#include <yaml.h>

#include <map>
#include <memory>

#include "doc/doc.hpp"

namespace tarnwell::doc::yaml {

namespace {

// One message serves three limits: collections nested too deep, too many nodes added by aliases,
// and too many bytes added by them.
constexpr std::string_view kRecursion = "recursion limit exceeded";
constexpr std::string_view kMultiple = "deserializing from YAML containing more than one document is not supported";
// Aliases may also copy long texts; this bounds the bytes they add, whatever the node count.
constexpr std::size_t kMaxAliasBytes = 16u << 20;

std::string place(std::size_t line, std::size_t column) {
    return " at line " + std::to_string(line + 1) + " column " + std::to_string(column + 1);
}

Mark mark_of(const yaml_mark_t& m) {
    return Mark{m.line, m.column, m.index};
}

// The text must be the very input the parser was given, since a reader error is located by
// counting lines up to its byte offset.
std::string parser_error(const yaml_parser_t& p, std::string_view text) {
    std::string msg = p.problem ? p.problem : "unknown YAML error";
    if (p.error == YAML_READER_ERROR) {
        // A reader error carries only a byte offset.
        const Mark m = LineCounter(text).at(p.problem_offset);
        return msg + place(m.line, m.column);
    }
    if (p.error == YAML_MEMORY_ERROR) return "out of memory";
    msg += place(p.problem_mark.line, p.problem_mark.column);
    if (p.context) msg += std::string(", ") + p.context + place(p.context_mark.line, p.context_mark.column);
    return msg;
}

// A null pointer becomes an empty string, so an empty anchor or tag means none was written.
std::string text_of(const yaml_char_t* s) {
    return s ? std::string(reinterpret_cast<const char*>(s)) : std::string();
}

Style style_of(yaml_scalar_style_t s) {
    switch (s) {
        case YAML_SINGLE_QUOTED_SCALAR_STYLE:
            return Style::single_quoted;
        case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
            return Style::double_quoted;
        case YAML_LITERAL_SCALAR_STYLE:
            return Style::literal;
        case YAML_FOLDED_SCALAR_STYLE:
            return Style::folded;
        default:
            return Style::plain;
    }
}

// A finished subtree kept under its anchor name, with its measures stored beside it so an alias
// can be checked against the limits without walking the tree.
struct Anchored {
    Node node;
    std::size_t nodes = 0;   // size of the subtree
    std::size_t height = 0;  // 0 for a scalar
    std::size_t bytes = 0;   // scalar text in the subtree
};

// A collection being built, or a finished node on its way to its parent.
struct Built {
    Node node;
    // Counts the node itself, and for a mapping its keys too: {a: 1} ends with 3 nodes, height 1
    // and 2 bytes.
    std::size_t nodes = 1;
    std::size_t height = 0;
    std::size_t bytes = 0;
};

// An open collection. The anchor waits here until the end event, when the subtree is complete; the
// key waits until its value arrives.
struct Frame {
    Built built;
    std::string anchor;
    bool have_key = false;
    Node key;
};

// Turns the parser's event stream into one tree. Start events push a frame, and scalars, aliases
// and end events produce a finished node that finish() attaches to the innermost open frame, or
// makes the root when none is open. The totals and anchors are never reset, so one Loader serves
// one run.
class Loader {
public:
    explicit Loader(std::string_view text) : text_(text) {}

    Result<Node> run() {
        yaml_parser_t parser;
        if (!yaml_parser_initialize(&parser)) return fail("out of memory");
        std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> guard(&parser, yaml_parser_delete);
        // The parser reads from this memory without copying it, so the text has to outlive the
        // loop.
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text_.data()), text_.size());
        for (;;) {
            yaml_event_t ev;
            if (!yaml_parser_parse(&parser, &ev)) return fail(parser_error(parser, text_));
            // Guarded only after a successful parse; each event's memory is released before the
            // next is read, so handlers copy what they keep.
            std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> ev_guard(&ev, yaml_event_delete);
            if (ev.type == YAML_STREAM_END_EVENT) break;
            if (auto s = on_event(ev); !s) return std::unexpected(std::move(s.error()));
        }
        // Checked only once the stream has ended, so a syntax error in a later document is
        // reported before this one.
        if (documents_ > 1) return fail(std::string(kMultiple));
        // An empty stream and a null root both load as an empty mapping; a root that is a sequence
        // or a non-null scalar is returned unchanged.
        if (!root_ || root_->is_null()) {
            Node empty;
            empty.kind = Kind::mapping;
            if (root_) empty.mark = empty.end = root_->mark;
            return empty;
        }
        return std::move(*root_);
    }

private:
    Status on_event(const yaml_event_t& ev) {
        switch (ev.type) {
            case YAML_DOCUMENT_START_EVENT:
                ++documents_;
                return {};
            case YAML_SCALAR_EVENT: {
                const auto& s = ev.data.scalar;
                Built b;
                b.node.kind = Kind::scalar;
                b.node.style = style_of(s.style);
                // The length is taken from the event because a double-quoted scalar may hold a NUL
                // byte through an escape.
                b.node.text.assign(reinterpret_cast<const char*>(s.value), s.length);
                // The parser leaves the tag null unless one is written out.
                b.node.tag = text_of(s.tag);
                b.node.mark = mark_of(ev.start_mark);
                b.node.end = mark_of(ev.end_mark);
                // Comes after style, text and tag are set, because resolve() is handed the node to
                // judge.
                if (resolve(b.node) == Type::null) b.node.kind = Kind::null;
                b.bytes = b.node.text.size();
                return finish(std::move(b), text_of(s.anchor));
            }
            case YAML_ALIAS_EVENT: {
                auto name = text_of(ev.data.alias.anchor);
                // A collection's anchor is recorded at its end, so an alias inside that collection
                // cannot reach it: "&a [*a]" fails here unless an earlier node was also named a.
                auto it = anchors_.find(name);
                if (it == anchors_.end()) {
                    auto m = ev.start_mark;
                    return fail("unknown anchor" + place(m.line, m.column));
                }
                const Anchored& a = it->second;
                // Added up and checked before the copy, so an expansion over the limit is never
                // made. Sizes include aliases already expanded: if a is a list of 10 scalars (11
                // nodes), a list b of ten *a has 111 nodes, and each *b then adds 111.
                alias_nodes_ += a.nodes;
                alias_bytes_ += a.bytes;
                // The open collections plus the levels inside the copy must fit the depth limit:
                // under 2 open collections, a list of scalars (height 1) reaches depth 3.
                if (alias_nodes_ > kMaxAliasNodes || alias_bytes_ > kMaxAliasBytes ||
                    stack_.size() + a.height > kMaxDepth)
                    return fail(std::string(kRecursion));
                // A full copy, which keeps the marks of the anchored node, not the place of the
                // alias.
                Built b{a.node, a.nodes, a.height, a.bytes};
                return finish(std::move(b), {});
            }
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT: {
                // Tested before the push, so the stack never holds more than kMaxDepth frames.
                if (stack_.size() >= kMaxDepth) return fail(std::string(kRecursion));
                Frame f;
                bool seq = ev.type == YAML_SEQUENCE_START_EVENT;
                f.built.node.kind = seq ? Kind::sequence : Kind::mapping;
                const yaml_char_t* tag = seq ? ev.data.sequence_start.tag : ev.data.mapping_start.tag;
                f.built.node.tag = text_of(tag);
                f.built.node.mark = mark_of(ev.start_mark);
                f.anchor = text_of(seq ? ev.data.sequence_start.anchor : ev.data.mapping_start.anchor);
                stack_.push_back(std::move(f));
                return {};
            }
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT: {
                // The parser pairs every end with a start, so a frame is there. It is popped
                // before finish(), which must find the parent on top.
                Frame f = std::move(stack_.back());
                stack_.pop_back();
                f.built.node.end = mark_of(ev.end_mark);
                return finish(std::move(f.built), std::move(f.anchor));
            }
            default:
                return {};
        }
    }

    // Hands a finished node to its parent (or makes it the document's root), recording its anchor.
    Status finish(Built b, std::string anchor) {
        // Copied before the node is moved into its parent. An anchor name used again replaces the
        // earlier entry; aliases expanded before that keep their own copies.
        if (!anchor.empty()) anchors_.insert_or_assign(std::move(anchor), Anchored{b.node, b.nodes, b.height, b.bytes});
        if (stack_.empty()) {
            // A later document overwrites the root, which does no harm because run() refuses more
            // than one.
            root_ = std::move(b.node);
            return {};
        }
        Frame& parent = stack_.back();
        parent.built.nodes += b.nodes;
        parent.built.bytes += b.bytes;
        // A parent is one level above its tallest child: [a, [b]] has height 2, from the inner
        // list's 1.
        parent.built.height = std::max(parent.built.height, b.height + 1);
        Node& p = parent.built.node;
        if (p.kind == Kind::sequence) {
            p.items.push_back(std::move(b.node));
        } else if (!parent.have_key) {
            parent.key = std::move(b.node);
            parent.have_key = true;
        } else {
            // In a mapping, finished nodes alternate between key and value. Pairs stay in document
            // order, and a repeated key is appended like any other.
            p.pairs.push_back(Pair{std::move(parent.key), std::move(b.node)});
            parent.key = Node{};
            parent.have_key = false;
        }
        return {};
    }

    std::string_view text_;
    std::vector<Frame> stack_;
    std::map<std::string, Anchored> anchors_;
    std::optional<Node> root_;
    std::size_t documents_ = 0;
    // Running totals over the whole load, so many small aliases are bounded as well as one large
    // one.
    std::size_t alias_nodes_ = 0;
    std::size_t alias_bytes_ = 0;
};

}  // namespace

Result<Node> load(std::string_view text) {
    return Loader(text).run();
}

}  // namespace tarnwell::doc::yaml
