// A disk drive on a pseudo-terminal, for the COM-port backend of the Windows build under Wine
// (whose COM ports can be any tty of the machine): serves a test image of the density given,
// written to IMAGE for the comparison, on the pseudo-terminal whose slave path it prints, until
// its standard input closes.
#include <cstdio>
#include <exception>
#include <string>

#include "tests/support/PtyDrive.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pty_drive SD|ED|DD IMAGE\n");
    return 2;
  }
  try {
    const testsupport::TTestImage image = testsupport::MakeTestImage(argv[1], 40);
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr ||
        std::fwrite(image.File.data(), 1, image.File.size(), out) != image.File.size() ||
        std::fclose(out) != 0) {
      std::fprintf(stderr, "pty_drive: cannot write %s\n", argv[2]);
      return 1;
    }
    testsupport::TPtyDrive drive(image);
    std::printf("%s\n", drive.SlavePath().c_str());
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    std::fprintf(stderr, "pty_drive: %u frames taken\n", drive.FramesTaken());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pty_drive: %s\n", e.what());
    return 1;
  }
  return 0;
}
