// dialog_colour R G B: sets the system's dialog colour (COLOR_BTNFACE), which the window's frame
// is painted in, for every program of the session at once, and in the user's settings for the
// programs that start later: tests/wine/window.sh gives Wine's the Linux window's colour.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: dialog_colour R G B\n", stderr);
    return 2;
  }
  const int r = std::atoi(argv[1]), g = std::atoi(argv[2]), b = std::atoi(argv[3]);
  const int elements[] = {COLOR_BTNFACE};
  const COLORREF colours[] = {RGB(r, g, b)};
  if (::SetSysColors(1, elements, colours) == 0) {
    std::fprintf(stderr, "dialog_colour: SetSysColors failed (%lu)\n", ::GetLastError());
    return 1;
  }
  // Also where a desktop started later reads it from.
  const std::wstring text =
      std::to_wstring(r) + L" " + std::to_wstring(g) + L" " + std::to_wstring(b);
  ::RegSetKeyValueW(HKEY_CURRENT_USER, L"Control Panel\\Colors", L"ButtonFace", REG_SZ,
                    text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
  const COLORREF now = ::GetSysColor(COLOR_BTNFACE);
  if (now != colours[0]) {
    std::fprintf(stderr, "dialog_colour: the colour is %d %d %d\n", GetRValue(now), GetGValue(now),
                 GetBValue(now));
    return 1;
  }
  return 0;
}
