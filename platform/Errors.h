#pragma once
// Platform errors: the only exceptions in the program. They travel up to where a run-loop pass,
// a handler or the program ends, and are reported there by the application's error box.
// Everything else (FTDI calls, bus, drive, discovery) reports through results, never throws.
#include <stdexcept>
#include <string>

namespace platform {

class EPlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A named resource that is not held in the program.
class EResNotFound : public EPlatformError {
 public:
  using EPlatformError::EPlatformError;
};

// A file that cannot be created (or truncated) for writing.
class EFCreateError : public EPlatformError {
 public:
  using EPlatformError::EPlatformError;
};

// A stream write that failed or wrote fewer bytes than asked, or a failing close.
class EWriteError : public EPlatformError {
 public:
  using EPlatformError::EPlatformError;
};

// A caller broke an operation's contract (sector 0 to the ATR writer, for example).
class EProgramError : public EPlatformError {
 public:
  using EPlatformError::EPlatformError;
};

}  // namespace platform
