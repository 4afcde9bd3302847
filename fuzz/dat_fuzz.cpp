// libFuzzer target: the fuzzer's input is the text of a DAT file. It is read as a list of known
// dumps (the system's XML parser, then the Logiqx rules); a refusal must be one line that names
// its line, and what is read must be usable: every rom's digests lower-case hex of their length.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "archive/Dat.h"

namespace {

[[noreturn]] void Fault(const std::string& what) {
  std::fprintf(stderr, "pelmo dat fuzz: %s\n", what.c_str());
  std::abort();
}

void CheckDigest(const std::string& digest, size_t digits, const char* name) {
  if (digest.empty()) return;
  if (digest.size() != digits) Fault(std::string(name) + " of another length: " + digest);
  for (const char c : digest) {
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) Fault(std::string(name) + ": " + digest);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  archive::TDat dat;
  std::string error;
  if (!archive::ReadDat(std::span(data, size), dat, error)) {
    if (error.rfind("line ", 0) != 0) Fault("a refusal that names no line: " + error);
    if (error.find('\n') != std::string::npos) Fault("a refusal of more than one line");
    return 0;
  }
  archive::TImageDigests digests;
  digests.File = platform::HashesOf(std::span(data, size));
  digests.Data = digests.File;
  digests.FileBytes = digests.DataBytes = size;
  for (const archive::TDatGame& game : dat.Games) {
    if (game.Name.empty()) Fault("a game without a name read");
    for (const archive::TDatRom& rom : game.Roms) {
      if (rom.Name.empty()) Fault("a rom without a name read");
      CheckDigest(rom.Crc32, 8, "CRC32");
      CheckDigest(rom.Md5, 32, "MD5");
      CheckDigest(rom.Sha1, 40, "SHA-1");
      CheckDigest(rom.Sha256, 64, "SHA-256");
    }
  }
  for (const archive::TDatMatch& match : archive::FindInDats({dat}, digests)) {
    (void)archive::MatchText(match);
  }
  return 0;
}
