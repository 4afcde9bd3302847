#pragma once
// The crossing between the program's UTF-8 text and the wide strings of the Win32 calls, and
// Windows' own words for its error codes.
#include <windows.h>

#include <string>

namespace platform::win32 {

// UTF-8 to UTF-16 and back; an invalid sequence becomes U+FFFD, as MultiByteToWideChar makes it.
std::wstring Widen(const std::string& text);
std::string Narrow(const std::wstring& text);
std::string Narrow(const wchar_t* text);

// The system's message for an error code (GetLastError), on one line, with the code.
std::string ErrorText(DWORD code);

}  // namespace platform::win32
