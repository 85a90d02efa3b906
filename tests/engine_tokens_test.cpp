#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "engine/tokens.hpp"
#include "support/ok.hpp"

namespace tarnwell::engine {
namespace {

TEST(Tokens, TextIsPrefixAnd64LowerHexDigits) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        auto t = new_token();
        ASSERT_OK(t);
        ASSERT_EQ(t->size(), 68u);
        EXPECT_EQ(t->substr(0, 4), "vek_");
        for (char c : t->substr(4))
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *t;
        seen.insert(*t);
    }
    EXPECT_EQ(seen.size(), 20u) << "tokens repeat";
}

TEST(Tokens, HashIsSha256OfTheTextInLowerHex) {
    EXPECT_EQ(token_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(token_hash("vek_" + std::string(64, '0')),
              "8e9269d92462323a3459b249ea0c6f547d7c39fd9972fdaf7d6729444cd4fe3a");
}

TEST(Tokens, LabelsSplitAtCommasDroppingEmptyPieces) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split_labels(""), V{});
    EXPECT_EQ(split_labels("mac,arm"), (V{"mac", "arm"}));
    EXPECT_EQ(split_labels(",mac,,arm,"), (V{"mac", "arm"}));
}

}  // namespace
}  // namespace tarnwell::engine
