#include "platform/Hash.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <array>

#include "platform/Errors.h"

namespace platform {

std::string Sha256Hex(std::span<const uint8_t> data) {
  // The system's own SHA-256 (BCrypt's algorithm provider), one call for the whole block.
  std::array<unsigned char, 32> digest{};
  size_t done = 0;
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(
                ::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) &&
            BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  while (ok && done < data.size()) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(data.size() - done, 1u << 30));
    ok = BCRYPT_SUCCESS(::BCryptHashData(hash, const_cast<PUCHAR>(data.data() + done), chunk, 0));
    done += chunk;
  }
  ok = ok && BCRYPT_SUCCESS(::BCryptFinishHash(hash, digest.data(), digest.size(), 0));
  if (hash != nullptr) ::BCryptDestroyHash(hash);
  if (algorithm != nullptr) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) throw EPlatformError("SHA-256 digest not made: the system's BCrypt refused it");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * digest.size());
  for (const unsigned char byte : digest) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace platform
