#pragma once
// The generators' last step: their blob written whole to the output file. A failed write leaves
// no half-written file behind, so that the build does not embed it.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

// Returns the generator's exit status: 0 written, 1 not.
inline int WriteBlob(const std::string& path, const std::vector<uint8_t>& blob) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
  out.close();
  if (!out) {
    std::cerr << path << ": cannot write\n";
    std::remove(path.c_str());
    return 1;
  }
  return 0;
}
