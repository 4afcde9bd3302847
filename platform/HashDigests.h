#pragma once
// What each system's backend (platform/posix/Hash.cpp, platform/win32/Hash.cpp) gives the digests
// shared by both (platform/Hashes.cpp): one digest of a block, as raw bytes.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform::hashdigests {

enum class EDigest { md5, sha1, sha256 };

// The digest's bytes. Raises EPlatformError when the system refuses it.
std::vector<uint8_t> Digest(EDigest kind, std::span<const uint8_t> data);

// Bytes as lower-case hexadecimal digits, two a byte.
std::string Hex(std::span<const uint8_t> bytes);

}  // namespace platform::hashdigests
