#pragma once
// The FTDI library interface over the vendor's D2XX library, loaded at run time (FTD2XX.DLL on
// Windows, libftd2xx.dylib on macOS, libftd2xx.so elsewhere).
// Trap: the vendor's FT_SetDivisor takes 16 bits. A divisor code with bit 16 set goes to the
// chip as FT_SetBaudRate(3,000,000 / divisor, rounded), from which the library works out the
// same divisor again.
#include <memory>
#include <string>

#include "platform/FtdiLibrary.h"

namespace platform {

// The platform's usual file name of the vendor's library.
std::string DefaultD2xxLibraryName();

// Empty path: DefaultD2xxLibraryName(). Returns nullptr and a one-line error when the library
// cannot be loaded or lacks one of the calls.
std::unique_ptr<TFtdiLibrary> LoadD2xxLibrary(const std::string& path, std::string& error);

}  // namespace platform
