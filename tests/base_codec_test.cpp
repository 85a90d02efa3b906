/*
 * Holds base64, hex and SHA-256 to literal vectors, so two matching mistakes in an encoder and its
 * decoder cannot cancel out. The encoders give plain strings, while the decoders give a result
 * that has to be checked before its value or error is read. A base64 refusal is compared by its
 * full text, a hex refusal only by the absence of a value.
 */
#include "base/codec.hpp"
#include "support/ok.hpp"

#include <gtest/gtest.h>

#include <string>

namespace codec = tarnwell::codec;

TEST(Codec, Base64RoundTripsKnownVectors) {
    struct Case {
        std::string bytes, text;
    };
    // The lengths cover each remainder by three: "f" takes two '=', "fo" one and "foo" none. The
    // bytes FB FF 00 split into the six-bit values 62, 63, 60 and 0, so "+/8A" covers both symbols
    // that are not letters or digits. The explicit length 3 keeps the NUL in the string.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\x00", 3), "+/8A"},
        {"h\xC3\xA9llo", "aMOpbGxv"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(codec::base64_encode(c.bytes), c.text);
        auto back = codec::base64_decode(c.text);
        ASSERT_OK(back);
        EXPECT_EQ(*back, c.bytes);
    }
}

TEST(Codec, Base64RefusesEveryMalformedText) {
    struct Case {
        std::string text, error;
    };
    // The length is judged before the symbols: "Zm9v\n" has five characters, so its newline is
    // never named, while "Zm 9" has four and gets as far as offset 2, counted from 0. In "Zh=="
    // the 'h' is 33, binary 100001, and its low four bits belong to no byte; they must be zero, as
    // in the 'g' of "Zg==".
    const Case cases[] = {
        {"Zg", "invalid base64 length"},
        {"Zm9vY", "invalid base64 length"},
        {"Zm9", "invalid base64 length"},
        {"Zg=", "invalid base64 length"},
        {"Zg=A", "invalid base64 padding"},
        {"Z===", "invalid base64 padding"},
        {"====", "invalid base64 padding"},
        {"Zg==Zg==", "invalid base64 padding"},
        {"Zm 9", "invalid base64 symbol at offset 2"},
        {"Zm9v\n", "invalid base64 length"},
        {"Zm9-", "invalid base64 symbol at offset 3"},  // URL-safe alphabet is not standard
        {"Zm9_", "invalid base64 symbol at offset 3"},
        {"Zh==", "invalid base64 trailing bits"},  // "f" has one accepted form only
        {"Zm9=", "invalid base64 trailing bits"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = codec::base64_decode(c.text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), c.error);
    }
}

TEST(Codec, HexEncodesLowerAndDecodesEitherCase) {
    // Without the length the literal would end at its leading NUL and give an empty string.
    EXPECT_EQ(codec::hex_encode(std::string("\x00\x01\xAB\xFF", 4)), "0001abff");
    EXPECT_EQ(codec::hex_encode(""), "");
    struct Case {
        std::string text;
        bool ok;
        std::string bytes;
    };
    // "abc" has half a byte left over, and "0g" has its bad digit second, so both digits of a pair
    // must be checked. " 0" would pass a number parser that skips leading blanks.
    const Case cases[] = {
        {"", true, ""},
        {"0001abff", true, std::string("\x00\x01\xAB\xFF", 4)},
        {"ABff", true, "\xAB\xFF"},
        {"abc", false, ""},
        {"zz", false, ""},
        {"0g", false, ""},
        {" 0", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = codec::hex_decode(c.text);
        // Has to stop the test on a mismatch, since the value is dereferenced below.
        ASSERT_EQ(r.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*r, c.bytes);
        }
    }
}

TEST(Codec, Sha256MatchesKnownDigests) {
    EXPECT_EQ(codec::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(codec::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(codec::sha256_hex(std::string(1000, 'a')),
              "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3");
    // The raw digest is 32 bytes; its first and last must be the "ba" and "ad" that begin and end
    // the hex form above.
    const auto d = codec::sha256("abc");
    EXPECT_EQ(d[0], 0xba);
    EXPECT_EQ(d[31], 0xad);
}

// Short inputs are hashed by our own code and long ones by libcrypto: both sides of the split, and the
// padding's one-block and two-block cases, must give the standard digests.
TEST(Codec, Sha256AgreesAcrossPaddingAndTheShortInputSplit) {
    // Padding adds one marker byte and an eight-byte length: 55 + 9 = 64 just fills a block, while
    // 56 + 9 = 65 spills into a second. At 64 the data fills its block and the padding gets one of
    // its own.
    const struct {
        std::size_t n;
        const char* hex;
    } cases[] = {
        {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {4096, "c93eee2d0db02f10acc7460d9576e122dcf8cd53c4bf8dfcae1b3e74ebcfff5a"},
        {4097, "4e369b5618643c3abddd027b650bfa54810be3b418028a7c9d82299a59d008e8"},
        {1'000'000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(codec::sha256_hex(std::string(c.n, 'a')), c.hex) << c.n << " bytes";
}
