/*
 * Computes a SHA-1 digest from input that may come in pieces. Input collects bytes into a 64-byte
 * block and hashes the block whenever it fills; the first Result pads the tail and closes the
 * digest, and ResultBytes and ResultHex only reformat what Result returns. Input after that marks
 * the object corrupted, and no digest is given until Reset.
 */
#include "sha1.h"

#include "zkassert.h"

namespace {
// n must stay between 1 and 31, since a shift by 32 is undefined; the calls here use 1, 5 and 30.
inline uint32 Rotl(uint32 v, int n) { return (v << n) | (v >> (32 - n)); }
}  // namespace

void SHA1::Reset() {
    mLengthLow = mLengthHigh = 0;
    mBlockIndex = 0;
    mDigest[0] = 0x67452301;
    mDigest[1] = 0xEFCDAB89;
    mDigest[2] = 0x98BADCFE;
    mDigest[3] = 0x10325476;
    mDigest[4] = 0xC3D2E1F0;
    mComputed = false;
    mCorrupted = false;
}

bool SHA1::Input(const unsigned char* data, size_t length) {
    if (length == 0) return false;
    if (mComputed || mCorrupted) {
        mCorrupted = true;
        return false;
    }
    for (size_t i = 0; i < length && !mCorrupted; ++i) {
        mBlock[mBlockIndex++] = data[i];
        // The length is counted in bits. Steps of 8 meet 2^32 exactly, so a wrap shows as zero and
        // carries into the high word.
        mLengthLow += 8;
        if (mLengthLow == 0) {
            ++mLengthHigh;
            if (mLengthHigh == 0) mCorrupted = true;  // more than 2^64 - 1 bits
        }
        if (mBlockIndex == 64) ProcessBlock();
    }
    return true;
}

SHA1& SHA1::operator<<(const char* text) {
    if (text)
        while (*text) Input(*text++);
    return *this;
}

void SHA1::ProcessBlock() {
    static const uint32 K[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
    uint32 w[80];
    // Words are big-endian: bytes 61 62 63 80 load as 0x61626380. The casts come before the shifts
    // so that a high byte cannot overflow a signed int.
    for (int t = 0; t < 16; ++t)
        w[t] = (uint32(mBlock[t * 4]) << 24) | (uint32(mBlock[t * 4 + 1]) << 16) | (uint32(mBlock[t * 4 + 2]) << 8) |
               uint32(mBlock[t * 4 + 3]);
    for (int t = 16; t < 80; ++t) w[t] = Rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

    uint32 a = mDigest[0], b = mDigest[1], c = mDigest[2], d = mDigest[3], e = mDigest[4];
    for (int t = 0; t < 80; ++t) {
        uint32 f;
        if (t < 20)
            f = (b & c) | (~b & d);
        else if (t < 40 || t >= 60)
            f = b ^ c ^ d;
        else
            f = (b & c) | (b & d) | (c & d);
        uint32 temp = Rotl(a, 5) + f + e + w[t] + K[t / 20];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = temp;
    }
    mDigest[0] += a;
    mDigest[1] += b;
    mDigest[2] += c;
    mDigest[3] += d;
    mDigest[4] += e;
    mBlockIndex = 0;
}

void SHA1::Pad() {
    // The length takes bytes 56 to 63, so 0x80 must land at 55 or below; from index 56 on, the
    // tail needs a second block. ProcessBlock sets mBlockIndex to 0, which the second fill relies
    // on. For "abc" 0x80 lands at index 3 and byte 63 holds 24.
    if (mBlockIndex > 55) {
        mBlock[mBlockIndex++] = 0x80;
        while (mBlockIndex < 64) mBlock[mBlockIndex++] = 0;
        ProcessBlock();
        while (mBlockIndex < 56) mBlock[mBlockIndex++] = 0;
    } else {
        mBlock[mBlockIndex++] = 0x80;
        while (mBlockIndex < 56) mBlock[mBlockIndex++] = 0;
    }
    for (int i = 0; i < 4; ++i) mBlock[56 + i] = static_cast<uint8>(mLengthHigh >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) mBlock[60 + i] = static_cast<uint8>(mLengthLow >> (24 - 8 * i));
    ProcessBlock();
}

bool SHA1::Result(uint32 digest[5]) {
    if (mCorrupted) return false;
    // Padding changes the digest, so it runs once and later calls return the same words.
    if (!mComputed) {
        Pad();
        mComputed = true;
    }
    for (int i = 0; i < 5; ++i) digest[i] = mDigest[i];
    return true;
}

bool SHA1::ResultBytes(cZKString& out) {
    uint32 d[5];
    if (!Result(d)) return false;
    out.Reserve(20);
    out.SetLength(20);
    char* p = out.GetBuffer();
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 4; ++j) p[i * 4 + j] = static_cast<char>(d[i] >> (24 - 8 * j));
    return true;
}

bool SHA1::ResultHex(cZKString& out) {
    uint32 d[5];
    if (!Result(d)) return false;
    // The width of 8 keeps leading zeros, so the text has 40 digits.
    out.Format("%08x%08x%08x%08x%08x", d[0], d[1], d[2], d[3], d[4]);
    return true;
}

bool SHA1SelfTest() {
    SHA1 sha;
    sha.Reset();
    sha << "abc";
    cZKString pieceSHA1;
    sha.ResultHex(pieceSHA1);
    bool ok = pieceSHA1 == cZKString("a9993e364706816aba3e25717850c26c9cd0d89d");
    ZKAssert(ok, "pieceSHA1 == cZKString(\"a9993e364706816aba3e25717850c26c9cd0d89d\")", "sha is broken!", __LINE__,
             __FILE__, nullptr);
    return ok;
}
