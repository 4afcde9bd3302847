// Pelmo's entry point: the command line, the platform chosen, the form, the message loop.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/Version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s %s\n", platform::kProductName, platform::kFileVersion);
      return 0;
    }
  }
  std::fprintf(stderr, "pelmo: not built yet\n");
  return 2;
}
