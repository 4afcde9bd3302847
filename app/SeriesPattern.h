#pragma once
// The names of a series of images: one --out pattern with a single number in it, as printf's
// %d, %5d or %03d would write it ("disks/disk-%03d.atr" gives disks/disk-001.atr, ...).
// Trap: the pattern is the user's text and never goes to printf: the number is put in here.
#include <cstdint>
#include <string>

namespace app {

struct TSeriesPattern {
  std::string Before;  // the text before the number
  std::string After;   // the text after it
  bool ZeroPad = false;
  uint8_t Width = 0;  // at least this many digits or characters (0: as many as it takes)

  // The name of the n-th image.
  std::string Name(uint32_t n) const;
};

// False with a one-line message unless text holds exactly one conversion %d, %Nd or %0Nd (N
// from 1 to 9) and no other "%".
bool ReadSeriesPattern(const std::string& text, TSeriesPattern& pattern, std::string& error);

}  // namespace app
