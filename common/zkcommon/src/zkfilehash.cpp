/*
 * Computes SHA-256 digests through OpenSSL's EVP interface, for a memory buffer or a file, and
 * checks and compares digests written as hexadecimal text. Sha256Hex is Sha256 passed through
 * ToHex, while FileSha256Hex feeds the file in pieces, so its size does not bear on memory use.
 * Failure shows as an empty string from the buffer functions and as false from FileSha256Hex.
 */
#include "zkfilehash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

namespace ZKHash {

namespace {

std::string ToHex(const unsigned char* digest, unsigned int length) {
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so 0xA9 gives "a9".
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 15]);
    }
    return hex;
}

}  // namespace

std::string Sha256(const void* data, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr) != 1) return std::string();
    return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string Sha256Hex(const void* data, size_t size) {
    const std::string digest = Sha256(data, size);
    return ToHex(reinterpret_cast<const unsigned char*>(digest.data()), static_cast<unsigned int>(digest.size()));
}

bool FileSha256Hex(const char* path, std::string& hex) {
    // Cleared first, so that hex is empty after each failure.
    hex.clear();
    if (path == nullptr || path[0] == '\0') return false;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
    unsigned char buffer[65536];
    while (ok) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            // A signal interrupted the read before any data came, so reading again loses nothing.
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        ok = EVP_DigestUpdate(ctx.get(), buffer, static_cast<size_t>(n)) == 1;
    }
    // Reached on success and failure alike, since the loop leaves by break or by ok and not by
    // return.
    close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return false;
    hex = ToHex(digest, length);
    return true;
}

bool IsSha256Hex(const char* text) {
    // Two digits for each of the 32 digest bytes, in upper or lower case.
    if (text == nullptr || std::strlen(text) != 64) return false;
    for (const char* p = text; *p != '\0'; ++p)
        if (!std::isxdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

bool SameSha256(const char* a, const char* b) {
    // Checking both first keeps the fixed 64-step loop within the texts; two equal but malformed
    // texts do not match.
    if (!IsSha256Hex(a) || !IsSha256Hex(b)) return false;
    for (size_t i = 0; i < 64; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

}  // namespace ZKHash
