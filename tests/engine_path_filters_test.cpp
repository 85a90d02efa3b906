#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/path_filters.hpp"

namespace tarnwell::engine {
namespace {

TEST(PathFilters, MatchChangedPaths) {
    using V = std::vector<std::string>;
    struct Case {
        V filters, changed;
        bool want;
    };
    const Case cases[] = {
        {{"docs/**"}, {"src/main.c", "README.md"}, false},
        {{"docs/**"}, {"src/main.c", "docs/a/b.md"}, true},
        {{"docs/*"}, {"docs/a/b.md"}, false},  // one star never crosses a folder
        {{"docs/*"}, {"docs/b.md"}, true},
        {{"src/?.c"}, {"src/a.c"}, true},
        {{"src/?.c"}, {"src/ab.c"}, false},
        {{"Docs/**"}, {"docs/x"}, false},  // case-sensitive
        {{"a\\*b"}, {"a*b"}, true},        // backslash escapes
        {{"a\\*b"}, {"axb"}, false},
        {{"docs/**"}, {}, false},                    // nothing changed
        {{"[unclosed", "src/**"}, {"src/x"}, true},  // a filter that does not build is left out
        {{"[unclosed"}, {"src/x"}, false},           // ... and none left answers false
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.filters) + " " + ::testing::PrintToString(c.changed));
        EXPECT_EQ(paths_match(c.filters, c.changed), c.want);
    }
}

}  // namespace
}  // namespace tarnwell::engine
