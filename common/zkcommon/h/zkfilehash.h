#pragma once
// SHA-256 of files, for checking downloads before anything uses them.
#include <cstddef>
#include <string>

namespace ZKHash {

// The SHA-256 of the file's whole content as 64 lower-case hex digits; false when the file
// cannot be opened or read to its end.
bool FileSha256Hex(const char* path, std::string& hex);

// The SHA-256 of `size` bytes: the 32 digest bytes (empty when the digest failed).
std::string Sha256(const void* data, size_t size);

// The SHA-256 of `size` bytes as 64 lower-case hex digits.
std::string Sha256Hex(const void* data, size_t size);

// True for exactly 64 hex digits (either case).
bool IsSha256Hex(const char* text);

// True when both name the same digest (hex digits compared without regard to case).
bool SameSha256(const char* a, const char* b);

}  // namespace ZKHash
