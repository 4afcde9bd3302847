// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include <algorithm>
#include <string>

#include "platform/Errors.h"
#include "platform/HashDigests.h"

namespace platform::hashdigests {

std::vector<uint8_t> Digest(EDigest kind, std::span<const uint8_t> data) {
  // The system's own digests (BCrypt's algorithm providers), one pass over the whole block.
  const wchar_t* algorithmId = kind == EDigest::md5    ? BCRYPT_MD5_ALGORITHM
                               : kind == EDigest::sha1 ? BCRYPT_SHA1_ALGORITHM
                                                       : BCRYPT_SHA256_ALGORITHM;
  const char* name = kind == EDigest::md5 ? "MD5" : kind == EDigest::sha1 ? "SHA-1" : "SHA-256";
  std::vector<uint8_t> digest(kind == EDigest::md5 ? 16 : kind == EDigest::sha1 ? 20 : 32);
  size_t done = 0;
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  bool ok = BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, algorithmId, nullptr, 0)) &&
            BCRYPT_SUCCESS(::BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0));
  while (ok && done < data.size()) {
    const ULONG chunk = static_cast<ULONG>(std::min<size_t>(data.size() - done, 1u << 30));
    ok = BCRYPT_SUCCESS(::BCryptHashData(hash, const_cast<PUCHAR>(data.data() + done), chunk, 0));
    done += chunk;
  }
  ok = ok && BCRYPT_SUCCESS(
                 ::BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
  if (hash != nullptr) ::BCryptDestroyHash(hash);
  if (algorithm != nullptr) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  if (!ok) {
    throw EPlatformError(std::string(name) + " digest not made: the system's BCrypt refused it");
  }
  return digest;
}

}  // namespace platform::hashdigests
