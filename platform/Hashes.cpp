#include <array>

#include "platform/Hash.h"
#include "platform/HashDigests.h"

namespace platform {

namespace {

// The reflected CRC-32 of zip, PNG and the DAT lists (polynomial 0xEDB88320), a byte at a time.
constexpr std::array<uint32_t, 256> kCrcTable = [] {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}();

std::string Crc32Hex(std::span<const uint8_t> data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const uint8_t byte : data) crc = kCrcTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  crc ^= 0xFFFFFFFFu;
  const std::array<uint8_t, 4> bytes = {static_cast<uint8_t>(crc >> 24),
                                        static_cast<uint8_t>(crc >> 16),
                                        static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  return hashdigests::Hex(bytes);
}

}  // namespace

namespace hashdigests {

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes.size());
  for (const uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace hashdigests

std::string Sha256Hex(std::span<const uint8_t> data) {
  return hashdigests::Hex(hashdigests::Digest(hashdigests::EDigest::sha256, data));
}

THashes HashesOf(std::span<const uint8_t> data) {
  using hashdigests::Digest;
  using hashdigests::EDigest;
  using hashdigests::Hex;
  return {Crc32Hex(data), Hex(Digest(EDigest::md5, data)), Hex(Digest(EDigest::sha1, data)),
          Hex(Digest(EDigest::sha256, data))};
}

}  // namespace platform
