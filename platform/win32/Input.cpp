#include "platform/Input.h"

#include <windows.h>
// windows.h first: io.h needs its types.
#include <conio.h>
#include <io.h>

namespace platform {

TInputState PollInput(int fd) {
  const intptr_t raw = ::_get_osfhandle(fd);
  if (raw == -1 || raw == -2) return input_closed;
  const HANDLE handle = reinterpret_cast<HANDLE>(raw);  // NOLINT(performance-no-int-to-ptr)
  switch (::GetFileType(handle)) {
    case FILE_TYPE_PIPE: {
      // A pipe says how much it holds; a pipe whose writer is gone is the end of input.
      DWORD available = 0;
      if (::PeekNamedPipe(handle, nullptr, 0, nullptr, &available, nullptr) == 0) {
        return input_closed;
      }
      return available > 0 ? input_ready : input_waiting;
    }
    case FILE_TYPE_CHAR: {
      DWORD mode = 0;
      // A console: a key typed is there to read (its line editing is the console's); another
      // device (NUL) reads at once, if only its end.
      if (::GetConsoleMode(handle, &mode) != 0) {
        return ::_kbhit() != 0 ? input_ready : input_waiting;
      }
      return input_ready;
    }
    default:
      // A file is always ready, up to its end.
      return input_ready;
  }
}

TInputState ReadInputByte(int fd, uint8_t& byte) {
  const intptr_t raw = ::_get_osfhandle(fd);
  DWORD mode = 0;
  // A console's key, as typed, without waiting for the line to end (ENTER comes as CR).
  if (raw != -1 && raw != -2 &&
      ::GetConsoleMode(reinterpret_cast<HANDLE>(raw), &mode) != 0) {  // NOLINT
    const int key = ::_getch();
    // A function or arrow key comes as 0 or 0xE0 and a code: no key of the program's.
    if (key == 0 || key == 0xE0) {
      (void)::_getch();
      return input_waiting;
    }
    byte = static_cast<uint8_t>(key);
    return input_ready;
  }
  const int count = ::_read(fd, &byte, 1);
  if (count == 1) return input_ready;
  return input_closed;
}

}  // namespace platform
