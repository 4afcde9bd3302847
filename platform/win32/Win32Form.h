#pragma once
// The program's one window over Win32: a fixed-size window (caption, system menu and close
// button, no sizing frame) whose paint draws the image it was last given with StretchDIBits on
// the dialog colour. Keys, the mouse and the close button go to the form's events; no exception
// gets back into the system. Trap: the image is the caller's buffer, so it must outlive the
// form's next paint; DrawImage paints at once, also while no messages are processed.
#include <windows.h>

#include <cstdint>
#include <string>

#include "platform/Application.h"

namespace platform {

class TWin32Application;

// The form's key code of a WM_KEYDOWN's virtual key: the key pad's digits are the digits.
uint16_t FormKeyFromVirtualKey(WPARAM key);

class TWin32Form final : public TFormSurface {
 public:
  explicit TWin32Form(TWin32Application& app);
  ~TWin32Form() override;
  TWin32Form(const TWin32Form&) = delete;
  TWin32Form& operator=(const TWin32Form&) = delete;

  void DrawImage(int x, int y, const uint32_t* pixels, int width, int height) override;
  // Left and top place the window's frame, width and height its client area.
  void SetBounds(int left, int top, int width, int height) override;
  void SetCaption(const std::string& caption) override;
  std::string Caption() const override;
  void SetEvents(TFormEvents* events) override { Events = events; }
  void Show() override;

  HWND Handle() const { return Window; }

 private:
  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  // The image on the dialog colour, in client coordinates (WM_PAINT, WM_PRINTCLIENT).
  void Paint(HDC dc) const;
  void KeyDown(WPARAM key);
  void Char(WPARAM character);
  void Close();

  TWin32Application& App;
  HWND Window = nullptr;
  TFormEvents* Events = nullptr;
  bool DropChar = false;  // the key down before it was consumed
  const uint32_t* Pixels = nullptr;
  int ImageX = 0, ImageY = 0, ImageWidth = 0, ImageHeight = 0;
};

}  // namespace platform
