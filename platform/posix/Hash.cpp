#include <openssl/evp.h>

#include <array>

#include "platform/Errors.h"
#include "platform/HashDigests.h"

namespace platform::hashdigests {

std::vector<uint8_t> Digest(EDigest kind, std::span<const uint8_t> data) {
  const EVP_MD* md = kind == EDigest::md5    ? EVP_md5()
                     : kind == EDigest::sha1 ? EVP_sha1()
                                             : EVP_sha256();
  const char* name = kind == EDigest::md5 ? "MD5" : kind == EDigest::sha1 ? "SHA-1" : "SHA-256";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (md == nullptr ||
      EVP_Digest(data.data(), data.size(), digest.data(), &size, md, nullptr) != 1 ||
      size != static_cast<unsigned int>(EVP_MD_get_size(md))) {
    throw EPlatformError(std::string(name) + " digest not made: libcrypto refused it");
  }
  return {digest.begin(), digest.begin() + size};
}

}  // namespace platform::hashdigests
