#pragma once
// General facilities: sleeping, the program's diagnostic lines on stdout, the executable's path.
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

void Sleep(uint32_t milliseconds);

// One line to the process's standard output. A failed write is ignored.
void StdOutLine(std::string_view line);

// Full path of the running executable.
std::string ExecutablePath();

// The process's current directory.
std::string CurrentDir();

bool FileExists(const std::string& path);

}  // namespace platform
