#include "platform/Hash.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/Files.h"
#include "tests/support/TempDir.h"

namespace {

std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The examples of FIPS 180-2, appendix B.
TEST(Sha256Hex, GivesTheStandardsDigests) {
  struct TCase {
    std::string Message;
    const char* Digest;
  };
  const TCase cases[] = {
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      // 448 bits: the padding needs a second block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message.substr(0, 60) + " (" + std::to_string(c.Message.size()) + " bytes)");
    EXPECT_EQ(platform::Sha256Hex(Bytes(c.Message)), c.Digest);
  }
  EXPECT_EQ(platform::Sha256Hex({}), cases[1].Digest);
}

// What a report does with an image: the digest of the file's bytes as they were written, every
// byte value among them (a zero byte ends nothing, a high byte is no negative number).
TEST(Sha256Hex, DigestOfAFileIsThatOfItsBytes) {
  testsupport::TTempDir dir("pelmo-hash");
  std::vector<uint8_t> bytes;
  for (int round = 0; round < 4; ++round) {
    for (int b = 0; b < 256; ++b) bytes.push_back(static_cast<uint8_t>(b ^ (round * 0x55)));
  }
  const std::string path = (dir / "image.atr").string();
  std::string error;
  ASSERT_TRUE(platform::ReplaceFile(path, bytes, error)) << error;
  std::vector<uint8_t> read;
  ASSERT_EQ(platform::ReadRegularFile(path, 1 << 20, read, error), platform::read_ok) << error;
  ASSERT_EQ(read, bytes);

  const std::string digest = platform::Sha256Hex(read);
  // Computed apart from the program (Python's hashlib) over the same 1024 bytes.
  EXPECT_EQ(digest, "4926f6401d9240c6aee3369ae6f2c2028951df5638411f5c783fff2b591915e7");
  // One changed bit changes it.
  read[700] ^= 0x01;
  EXPECT_NE(platform::Sha256Hex(read), digest);
  // A part of the bytes is a message of its own: the FIPS "abc" inside other bytes.
  const std::vector<uint8_t> framed = {0x00, 'a', 'b', 'c', 0xFF};
  EXPECT_EQ(platform::Sha256Hex(std::span(framed).subspan(1, 3)),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The four digests of one block together: the published check values (the CRC-32 "123456789"
// check, RFC 1321's MD5 examples, FIPS 180's SHA-1 ones), a CRC whose first digits are zeros
// (still 8 digits), the empty block and a long one.
TEST(HashesOf, GivesTheFourPublishedDigests) {
  struct TCase {
    std::string Message;
    platform::THashes Hashes;
  };
  const TCase cases[] = {
      {"",
       {"00000000", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
        "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"}},
      {"abc",
       {"352441c2", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"}},
      {"123456789",
       {"cbf43926", "25f9e794323b453885f5181f1b624d0b", "f7c3bc1d808e04732adf679965ccc34ca7ae3441",
        "15e2b0d3c33891ebb0f1ef609ec419420c20e320ce94c65fbc8c3312448eb225"}},
      {"62",
       {"0012d20a", "44f683a84163b3523afe57c2e008bc8c", "511a418e72591eb7e33f703f04c3fa16df6c90bd",
        "81b8a03f97e8787c53fe1a86bda042b6f0de9b0ec9c09357e107c99ba4d6948a"}},
      {std::string(1000000, 'a'),
       {"dc25bfbc", "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
        "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Message.substr(0, 60) + " (" + std::to_string(c.Message.size()) + " bytes)");
    const platform::THashes got = platform::HashesOf(Bytes(c.Message));
    EXPECT_EQ(got.Crc32, c.Hashes.Crc32);
    EXPECT_EQ(got.Md5, c.Hashes.Md5);
    EXPECT_EQ(got.Sha1, c.Hashes.Sha1);
    EXPECT_EQ(got.Sha256, c.Hashes.Sha256);
  }
  // Every byte value, high ones included (a CRC table indexed by a signed char would go wrong).
  std::vector<uint8_t> all;
  for (int round = 0; round < 4; ++round) {
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(b));
  }
  // Computed apart from the program (Python's zlib and hashlib) over the same 1024 bytes.
  const platform::THashes got = platform::HashesOf(all);
  EXPECT_EQ(got.Crc32, "b70b4c26");
  EXPECT_EQ(got.Md5, "b2ea9f7fcea831a4a63b213f41a8855b");
  EXPECT_EQ(got.Sha1, "5b00669c480d5cffbdfa8bdba99561160f2d1b77");
  EXPECT_EQ(got.Sha256, "785b0751fc2c53dc14a4ce3d800e69ef9ce1009eb327ccf458afe09c242c26c9");
}

}  // namespace
