#pragma once
// SHA-1 over a byte stream fed in pieces (content checks, websocket accept keys).
#include "zkstring.h"

class SHA1 {
public:
    // Reset must be called before the first input.
    SHA1() {}
    virtual ~SHA1() {}

    void Reset();
    bool Input(const unsigned char* data, size_t length);
    bool Input(const char* data, size_t length) { return Input(reinterpret_cast<const unsigned char*>(data), length); }
    bool Input(unsigned char c) { return Input(&c, 1); }
    bool Input(char c) { return Input(reinterpret_cast<const unsigned char*>(&c), 1); }
    SHA1& operator<<(const char* text);
    SHA1& operator<<(const unsigned char* text) { return *this << reinterpret_cast<const char*>(text); }
    SHA1& operator<<(char c) {
        Input(c);
        return *this;
    }
    SHA1& operator<<(unsigned char c) {
        Input(c);
        return *this;
    }

    bool Result(uint32 digest[5]);
    // The 20 digest bytes, each word most significant byte first.
    bool ResultBytes(cZKString& out);
    // 40 lower-case hexadecimal digits.
    bool ResultHex(cZKString& out);

private:
    void ProcessBlock();
    void Pad();

    uint32 mDigest[5] = {};
    uint32 mLengthLow = 0;
    uint32 mLengthHigh = 0;
    uint8 mBlock[64] = {};
    int32 mBlockIndex = 0;
    bool mComputed = false;
    bool mCorrupted = false;
};

// Checks the digest of "abc" against the published value (raises an assertion when broken).
bool SHA1SelfTest();
