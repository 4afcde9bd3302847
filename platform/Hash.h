#pragma once
// The digests of a block of bytes (through OpenSSL's libcrypto, or BCrypt on Windows): what a
// report gives to tell an image's content from any other's, and what the DAT lists of known
// dumps name a disk by.
#include <cstdint>
#include <span>
#include <string>

namespace platform {

// The SHA-256 digest of data as 64 lower-case hexadecimal digits. Raises EPlatformError when
// libcrypto refuses (it has no SHA-256, or no memory).
std::string Sha256Hex(std::span<const uint8_t> data);

// The four digests of one block, each in lower-case hexadecimal: the CRC-32 (that of zip and
// PNG, 8 digits), MD5, SHA-1 and SHA-256.
struct THashes {
  std::string Crc32, Md5, Sha1, Sha256;
};
// Raises EPlatformError when the system's digests refuse one of them.
THashes HashesOf(std::span<const uint8_t> data);

}  // namespace platform
