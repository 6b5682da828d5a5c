#pragma once
// Archive images built byte by byte, independently of the writer, so that reader tests can
// describe good and broken files exactly.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "assetkey.h"

namespace wextest {

inline std::string U32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
inline std::string U64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }

// The 80-byte header.
inline std::string Header(uint32_t directoryOffset, uint32_t version = 1, const std::string& magic = "ZKTF") {
    std::string text(68, '\0');
    text.replace(0, 9, "test file");
    return magic + U32(version) + text + U32(directoryOffset);
}

// One directory entry: the fixed fields, then `nameBytes` exactly as given.
inline std::string DirEntry(uint32_t id, uint64_t nameSize, uint64_t offset, uint64_t size, uint64_t flags,
                            const std::string& nameBytes) {
    return U32(id) + U64(nameSize) + U64(offset) + U64(size) + U64(flags) + nameBytes;
}

// A well-formed entry for `name` whose bytes are at `offset`.
inline std::string NamedEntry(const std::string& name, uint64_t offset, uint64_t size, uint64_t flags = 0) {
    return DirEntry(cAssetKey::FromText(name).GetId(), name.size() + 1, offset, size, flags,
                    name + std::string(1, '\0'));
}

// A well-formed archive of (name, contents) pairs.
inline std::string Archive(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::string body;
    std::string directory = U32(static_cast<uint32_t>(entries.size()));
    for (const auto& e : entries) {
        directory += NamedEntry(e.first, 80 + body.size(), e.second.size());
        body += e.second;
    }
    return Header(static_cast<uint32_t>(80 + body.size())) + body + directory;
}

}  // namespace wextest
