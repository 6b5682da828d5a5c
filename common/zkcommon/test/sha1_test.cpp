#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "sha1.h"

namespace {

std::string Hex(const unsigned char* d, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[d[i] >> 4];
        out += digits[d[i] & 15];
    }
    return out;
}

std::string Ours(const std::string& msg, size_t piece) {
    class SHA1 sha;  // "class": OpenSSL declares a function of the same name
    sha.Reset();
    for (size_t i = 0; i < msg.size(); i += piece) sha.Input(msg.data() + i, std::min(piece, msg.size() - i));
    cZKString hex;
    EXPECT_TRUE(sha.ResultHex(hex));
    return hex.GetString();
}

}  // namespace

TEST(Sha1, PublishedVectors) {
    struct {
        std::string msg;
        const char* hex;
    } cases[] = {
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    };
    for (const auto& c : cases) EXPECT_EQ(Ours(c.msg, 1000), c.hex) << c.msg;
    EXPECT_TRUE(SHA1SelfTest());
}

TEST(Sha1, MatchesOpenSslForEveryLengthAndPieceSize) {
    std::string msg;
    for (int i = 0; i < 200; ++i) msg += static_cast<char>((i * 37 + 11) & 0xFF);
    for (size_t len = 0; len <= 200; ++len) {
        std::string m = msg.substr(0, len);
        unsigned char ref[20];
        ::SHA1(reinterpret_cast<const unsigned char*>(m.data()), m.size(), ref);
        for (size_t piece : {size_t{1}, size_t{3}, size_t{63}, size_t{64}, size_t{65}, size_t{200}})
            ASSERT_EQ(Ours(m, piece), Hex(ref, 20)) << "length " << len << " piece " << piece;
    }
}

TEST(Sha1, ResultBytesAreTheWordsBigEndian) {
    class SHA1 sha;  // "class": OpenSSL declares a function of the same name
    sha.Reset();
    sha << "abc";
    cZKString bytes;
    ASSERT_TRUE(sha.ResultBytes(bytes));
    ASSERT_EQ(bytes.Length(), 20u);
    EXPECT_EQ(Hex(reinterpret_cast<const unsigned char*>(bytes.GetString()), 20),
              "a9993e364706816aba3e25717850c26c9cd0d89d");
    uint32 d[5];
    ASSERT_TRUE(sha.Result(d));
    EXPECT_EQ(d[0], 0xa9993e36u);
}

TEST(Sha1, InputAfterResultCorrupts) {
    class SHA1 sha;  // "class": OpenSSL declares a function of the same name
    sha.Reset();
    EXPECT_FALSE(sha.Input("", 0)) << "zero bytes are refused without harm";
    sha << "ab";
    uint32 d[5];
    ASSERT_TRUE(sha.Result(d));
    EXPECT_FALSE(sha.Input('c'));
    EXPECT_FALSE(sha.Result(d));
    cZKString hex("keep");
    EXPECT_FALSE(sha.ResultHex(hex));
    sha.Reset();
    sha << "abc";
    EXPECT_TRUE(sha.Result(d));
}

TEST(Sha1, LeadingZeroWordsKeepEightDigits) {
    // Find a short message whose first digest word starts with a zero nibble.
    for (int i = 0; i < 1000; ++i) {
        std::string m = "msg" + std::to_string(i);
        class SHA1 sha;  // "class": OpenSSL declares a function of the same name
        sha.Reset();
        sha << m.c_str();
        uint32 d[5];
        sha.Result(d);
        if ((d[0] >> 28) != 0) continue;
        cZKString hex;
        sha.ResultHex(hex);
        EXPECT_EQ(hex.Length(), 40u);
        EXPECT_EQ(hex.GetString()[0], '0');
        return;
    }
    FAIL() << "no sample found";
}
