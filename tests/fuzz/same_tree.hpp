// Whether a document tree read back is the tree that was written, for the readers' round trips.
#pragma once

#include <cstddef>

#include "doc/doc.hpp"

namespace tarnwell::fuzz {

// What of a scalar must survive the trip: its text alone (a YAML writer picks its own quoting, and any null
// reads back as a null), or its text and the style it was read in (a JSON text written back keeps each
// value's form).
enum class Scalars { text, text_and_style };

inline bool same(const doc::Node& a, const doc::Node& b, Scalars scalars) {
    if (a.kind != b.kind) return false;
    if (scalars == Scalars::text_and_style) {
        if (a.style != b.style || a.text != b.text) return false;
    } else if (a.is_scalar() && !a.is_null() && a.text != b.text) {
        return false;
    }
    if (a.items.size() != b.items.size() || a.pairs.size() != b.pairs.size()) return false;
    for (std::size_t i = 0; i < a.items.size(); ++i)
        if (!same(a.items[i], b.items[i], scalars)) return false;
    for (std::size_t i = 0; i < a.pairs.size(); ++i)
        if (!same(a.pairs[i].key, b.pairs[i].key, scalars) || !same(a.pairs[i].value, b.pairs[i].value, scalars))
            return false;
    return true;
}

}  // namespace tarnwell::fuzz
