#pragma once
// The table of blobs held in the program; the build generates its definition from resources/.
#include <cstddef>
#include <cstdint>

namespace platform {

struct TResourceEntry {
  const char* Name;
  const uint8_t* Data;
  size_t Size;
};

extern const TResourceEntry kResources[];
extern const size_t kResourceCount;

}  // namespace platform
