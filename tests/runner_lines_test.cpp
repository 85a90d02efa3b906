#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runner/lines.hpp"
#include "secrets/masker.hpp"

namespace tarnwell::runner {
namespace {

// The stream fed in pieces of `chunk` bytes (0: all at once), then ended.
std::vector<std::string> cut(const std::string& stream, std::size_t chunk, const secrets::Masker* masker = nullptr) {
    LineCutter cutter(masker);
    std::vector<std::string> lines;
    auto emit = [&](std::string line) { lines.push_back(std::move(line)); };
    const std::size_t step = chunk == 0 ? std::max<std::size_t>(stream.size(), 1) : chunk;
    for (std::size_t at = 0; at < stream.size(); at += step)
        cutter.feed(std::string_view(stream).substr(at, step), emit);
    cutter.finish(emit);
    return lines;
}

const std::size_t kChunks[] = {0, 1, 7, 8192};

std::string a(std::size_t n) {
    return std::string(n, 'a');
}

TEST(LineCutter, CutsAtLineFeedsCarriageReturnsAndTheLimit) {
    const std::string kBad = "\xEF\xBF\xBD";
    struct Case {
        std::string name, stream;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"crlf", "abc\r\n", {"abc", ""}},
        {"redraws", "10%\r20%\r30%\rdone\n", {"10%", "20%", "30%", "done"}},
        {"empty lines", "\n\n", {"", ""}},
        {"bare carriage returns", "\r\r\n\r", {""}},
        {"no final newline", "one\ntwo", {"one", "two"}},
        {"nothing", "", {}},
        {"endless line", a(40000), {a(16384), a(16384), a(7232)}},
        {"full line then newline", a(16384) + "\n", {a(16384)}},
        {"full line then cr", a(16384) + "\rb", {a(16384), "b"}},
        {"one byte over", a(16385) + "\n", {a(16384), "a"}},
        {"invalid utf-8",
         "a\xff"
         "b\xC3\n",
         {"a" + kBad + "b" + kBad}},
        {"utf-8 kept", "gr\xC3\xBC\xC3\x9F\n", {"gr\xC3\xBC\xC3\x9F"}},
        {"character cut by the limit", a(16383) + "\xC3\xA9" + "z", {a(16383) + kBad, kBad + "z"}},
    };
    for (const auto& c : cases) {
        for (auto chunk : kChunks) {
            SCOPED_TRACE(c.name + " in pieces of " + std::to_string(chunk));
            EXPECT_EQ(cut(c.stream, chunk), c.want);
        }
    }
}

// No secret survives a forced cut: wherever it lies around the 16384th byte, it ends up whole in one line
// (so the masker hides it), nothing is lost or reordered, and no line is longer than the limit.
TEST(LineCutter, KeepsSecretsWholeAcrossTheLimit) {
    const std::string secret = "s3cr3t-value-0123";
    const std::string other = "123456se";  // a second secret that overlaps the first's start
    const std::string overlapping = "secret99";
    const secrets::Masker masker({secret, other, overlapping});
    struct Case {
        std::string name, stream;
        std::vector<std::string> whole;  // texts that must lie whole in one line
    };
    std::vector<Case> cases;
    for (std::size_t before : {16384 - 16, 16384 - 15, 16384 - 8, 16384 - 1, 16384, 16384 * 2 - 3}) {
        cases.push_back(
            {"secret at " + std::to_string(before), a(before) + secret + std::string(100, 'b') + "\n", {secret}});
    }
    cases.push_back({"two secrets near the cut", a(16384 - 9) + "123456secret99" + "\n", {other}});
    cases.push_back({"prefix only", a(16384 - 3) + "s3cX" + a(20000), {}});
    for (const auto& c : cases) {
        for (auto chunk : kChunks) {
            SCOPED_TRACE(c.name + " in pieces of " + std::to_string(chunk));
            auto lines = cut(c.stream, chunk, &masker);
            std::string joined;
            for (const auto& l : lines) {
                EXPECT_LE(l.size(), kMaxLine);
                joined += l;
            }
            EXPECT_EQ(joined + "\n", c.stream.back() == '\n' ? c.stream : c.stream + "\n");
            for (const auto& w : c.whole) {
                EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l.find(w) != l.npos; }))
                    << w << " was cut";
            }
            for (const auto& l : lines) {
                const std::string masked = masker.mask(l);
                EXPECT_EQ(masked.find("s3cr3t"), std::string::npos);
                EXPECT_EQ(masked.find("value-0123"), std::string::npos);
            }
        }
    }
    // Without anything that could begin a secret at the end, the cut stays at the limit.
    EXPECT_EQ(cut(a(16400), 0, &masker), (std::vector<std::string>{a(16384), a(16)}));
}

}  // namespace
}  // namespace tarnwell::runner
