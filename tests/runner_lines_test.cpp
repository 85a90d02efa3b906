#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/utf8.hpp"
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

const std::string M(secrets::Masker::kMask);

// The masking path cuts exactly as the plain one wherever no secret occurs, also with bytes that begin a
// secret (which it holds back for a while) lying at the cuts.
TEST(LineCutter, CutsTheSameWhenNoSecretOccurs) {
    const secrets::Masker masker({"s3cr3t-value-0123", std::string(20000, 'q') + "!", "first-line-x\nsecond-line-y"});
    const std::string streams[] = {
        "abc\r\n10%\r20%\r\n\n\r\rdone",
        a(40000),
        a(16384) + "\n" + a(16384) + "\rb\n",
        a(16384 - 3) + "s3cX" + a(20000),
        a(16384 - 16) + "s3cr3t-value-012\n" + a(5),
        std::string(30000, 'q') + "\n" + std::string(19999, 'q') + "\r",
        "first-line-\nsecond-line\n",
        a(16383) + "\xC3\xA9" + "z\xff\n",
    };
    for (const auto& stream : streams) {
        for (auto chunk : kChunks) {
            SCOPED_TRACE(stream.substr(0, 40) + "... (" + std::to_string(stream.size()) + " bytes) in pieces of " +
                         std::to_string(chunk));
            EXPECT_EQ(cut(stream, chunk, &masker), cut(stream, chunk));
        }
    }
}

// Secret bytes: never 'a', 'b' or a line break, so any of them in the output is a leak.
std::string secret_of(std::size_t n) {
    std::string s;
    s.reserve(n);
    std::uint32_t x = static_cast<std::uint32_t>(n) * 2654435761u;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s.push_back("0123456789CDEFGHIJKLMNOPQRSTUVWXYZ"[(x >> 16) % 34]);
    }
    return s;
}

// The cutter's lines against the stream masked whole: together they are that text exactly, no line is
// longer than the limit, no mask is split, and a line ends early only where the next mask would not fit.
void expect_masked_cut(const std::vector<std::string>& lines, const std::string& masked) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& l = lines[i];
        EXPECT_LE(l.size(), kMaxLine) << "line " << i;
        joined += l;
        const std::size_t bullets = std::count(l.begin(), l.end(), '\xA2');
        EXPECT_EQ(bullets % 6, 0u) << "line " << i << " holds part of a mask";
        if (i + 1 < lines.size() && l.size() != kMaxLine) {
            EXPECT_TRUE(lines[i + 1].starts_with(M) && l.size() + M.size() > kMaxLine)
                << "line " << i << " ends early at " << l.size();
        }
    }
    EXPECT_EQ(joined, masked);
}

// A secret of any length, wherever it lies against the cuts of a long line, leaves no byte of itself: the
// stream is masked before it is cut. The lengths run from the shortest pattern to 100 KiB, over half a
// line, a line and several lines; the offsets put its start and its end just before, at and after a cut.
TEST(LineCutter, MasksSecretsOfAnyLengthWhereverTheCutsFall) {
    const std::size_t lengths[] = {6, 7, 17, 8191, 8193, 9000, 16383, 16384, 16385, 17000, 20000, 40000, 102400};
    for (std::size_t len : lengths) {
        const std::string secret = secret_of(len);
        const secrets::Masker masker({secret});
        std::vector<std::size_t> starts = {0, 1};
        for (std::size_t cut_at : {kMaxLine, 2 * kMaxLine}) {
            for (std::size_t end_at : {cut_at - 1, cut_at, cut_at + 1})
                if (end_at >= len) starts.push_back(end_at - len);
            for (std::size_t start : {cut_at - 1, cut_at, cut_at + 1, cut_at - M.size(), cut_at - M.size() + 1})
                starts.push_back(start);
            if (cut_at >= len / 2) starts.push_back(cut_at - len / 2);
        }
        for (std::size_t start : starts) {
            const std::string stream = a(start) + secret + std::string(20000, 'b') + "\n";
            const std::string masked = a(start) + M + std::string(20000, 'b');
            for (std::size_t chunk : {std::size_t{0}, std::size_t{7}, kReadSize}) {
                SCOPED_TRACE("a secret of " + std::to_string(len) + " bytes at " + std::to_string(start) +
                             " in pieces of " + std::to_string(chunk));
                expect_masked_cut(cut(stream, chunk, &masker), masked);
            }
        }
    }
}

TEST(LineCutter, MasksOverlappingAndRepeatedSecretsAcrossCuts) {
    struct Case {
        std::string name;
        std::vector<std::string> secrets;
        std::string stream, masked;  // the stream is one line
    };
    const std::string big = secret_of(20000);
    std::vector<Case> cases;
    for (std::size_t start : {kMaxLine - 12, kMaxLine - 11, kMaxLine - 5, kMaxLine - 1}) {
        cases.push_back({"overlapping at " + std::to_string(start),
                         {"password123", "123secretX"},
                         a(start) + "password123secretX" + a(100),
                         a(start) + M + a(100)});
    }
    // The lossy decoding replaces the broken character, never the mask after it.
    cases.push_back(
        {"after a broken character", {"secret-one"}, "\xE2\x80secret-one\xC3", "\xEF\xBF\xBD" + M + "\xEF\xBF\xBD"});
    cases.push_back({"one big secret twice in a row", {big}, a(10) + big + big + a(10), a(10) + M + M + a(10)});
    cases.push_back({"a short one inside a big one", {big, big.substr(9000, 30)}, a(16000) + big, a(16000) + M});
    cases.push_back({"many short ones",
                     {"secret-one"},
                     [] {
                         std::string s;
                         for (int i = 0; i < 5000; ++i)
                             s += "secret-one ";
                         return s;
                     }(),
                     [] {
                         std::string s;
                         for (int i = 0; i < 5000; ++i)
                             s += M + " ";
                         return s;
                     }()});
    for (const auto& c : cases) {
        const secrets::Masker masker(c.secrets);
        for (auto chunk : kChunks) {
            SCOPED_TRACE(c.name + " in pieces of " + std::to_string(chunk));
            expect_masked_cut(cut(c.stream + "\n", chunk, &masker), c.masked);
        }
    }
}

// A long run of overlapping occurrences ("aaaa…" for the secret "aaaaaa") is too long to hold back whole
// when it comes in pieces; it is then masked in several masks, and still no byte of it shows.
TEST(LineCutter, MasksAnEndlessRunOfOverlappingOccurrences) {
    const secrets::Masker masker({"aaaaaa"});
    for (auto chunk : kChunks) {
        SCOPED_TRACE(chunk);
        const auto lines = cut("x" + a(300000) + "y\n", chunk, &masker);
        ASSERT_FALSE(lines.empty());
        std::string joined;
        for (const auto& l : lines) {
            EXPECT_LE(l.size(), kMaxLine);
            joined += l;
        }
        ASSERT_TRUE(joined.starts_with("x" + M));
        ASSERT_TRUE(joined.ends_with(M + "y"));
        const std::string inner = joined.substr(1, joined.size() - 2);
        EXPECT_EQ(inner.size() % M.size(), 0u);
        for (std::size_t at = 0; at < inner.size(); at += M.size())
            EXPECT_EQ(inner.substr(at, M.size()), M) << "at " << at;
    }
}

// Decoding makes a secret that the bytes did not show: a value holding U+FFFD (a binary one that reached the
// engine as lossy text) from any ill-formed sequence in its place, and a value that is not UTF-8 from any
// bytes that decode as it does. It is hidden wherever it lies against the cuts of a long line, and in a line
// of its own.
TEST(LineCutter, MasksTheSecretsThatDecodingMakes) {
    const std::string R = "\xEF\xBF\xBD";
    struct Case {
        std::string secret, printed;
    };
    const Case cases[] = {
        {"k3y-" + R + "-part", "k3y-\xFF-part"},      {"k3y-" + R + "-part", "k3y-\xE2\x82-part"},
        {"k3y-" + R + "-part", "k3y-" + R + "-part"}, {"s3cr3t-b1n" + R, "s3cr3t-b1n\xFF"},
        {"s3cr3t-raw\xC3", "s3cr3t-raw\xFE"},         {"s3cr3t-raw\xC3", "s3cr3t-raw\xC3"},
    };
    for (const auto& c : cases) {
        const secrets::Masker masker({c.secret});
        const std::size_t len = c.printed.size();
        for (auto chunk : kChunks) {
            SCOPED_TRACE(c.printed + " in pieces of " + std::to_string(chunk));
            EXPECT_EQ(cut("x " + c.printed + " y\n", chunk, &masker), (std::vector<std::string>{"x " + M + " y"}));
            for (std::size_t start : {std::size_t{0}, kMaxLine - len - 1, kMaxLine - len, kMaxLine - len + 1,
                                      kMaxLine - 5, kMaxLine - 4, kMaxLine - 1, kMaxLine, kMaxLine + 1}) {
                SCOPED_TRACE("at " + std::to_string(start));
                expect_masked_cut(cut(a(start) + c.printed + std::string(20000, 'b') + "\n", chunk, &masker),
                                  a(start) + M + std::string(20000, 'b'));
            }
        }
    }
    // A cut through a character decodes as two broken ones, and the first of them ends the secret.
    const secrets::Masker masker({"abcdef-" + R});
    for (auto chunk : kChunks) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(cut(a(kMaxLine - 8) + "abcdef-\xC3\xA9" + std::string(100, 'b') + "\n", chunk, &masker),
                  (std::vector<std::string>{a(kMaxLine - 8) + M, R + std::string(100, 'b')}));
    }
    // A value that is not UTF-8 can match parts of the characters that masking and decoding made; the mask
    // takes them whole, so no decoding of what is left makes a secret again (here two U+FFFD, the decoded
    // form of the value's first line).
    const secrets::Masker binary({"\x92\xF7\n\xBDt\xE2\x80\xA2\xE2"});
    for (auto chunk : kChunks) {
        SCOPED_TRACE(chunk);
        const auto lines = cut("\xC3t\xC3\xC3", chunk, &binary);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(utf8::valid(lines[0]));
        for (const auto& p : binary.patterns())
            EXPECT_EQ(lines[0].find(p), std::string::npos);
    }
}

// A secret holding a line break never lies inside one line; its lines are hidden one by one.
TEST(LineCutter, MasksTheLinesOfAMultiLineSecret) {
    const secrets::Masker masker({"line-one-secret\nline-two-secret"});
    for (auto chunk : kChunks) {
        SCOPED_TRACE(chunk);
        EXPECT_EQ(cut("a line-one-secret\nline-two-secret b\n", chunk, &masker),
                  (std::vector<std::string>{"a " + M, M + " b"}));
    }
}

}  // namespace
}  // namespace tarnwell::runner
