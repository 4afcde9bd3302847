#include "platform/win32/Win32Form.h"

#include "platform/Errors.h"
#include "platform/win32/Text.h"
#include "platform/win32/Win32Application.h"

namespace platform {
namespace {

constexpr wchar_t kClassName[] = L"PelmoForm";
// As the window Qt makes: a title with the system menu and its close button, a fixed size.
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kExStyle = 0;
constexpr int kIconResource = 1;
// IDC_ARROW, which windows.h gives as a narrow or a wide name by UNICODE.
constexpr int kArrowCursor = 32512;

void RegisterFormClass(HINSTANCE instance, WNDPROC procedure) {
  WNDCLASSEXW windowClass{};
  if (::GetClassInfoExW(instance, kClassName, &windowClass) != 0) return;
  windowClass.cbSize = sizeof(windowClass);
  windowClass.style = CS_DBLCLKS;
  windowClass.lpfnWndProc = procedure;
  windowClass.hInstance = instance;
  windowClass.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(kArrowCursor));
  // The program's own icon (the .exe's first icon resource), where the build gave it one.
  windowClass.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(kIconResource));
  windowClass.lpszClassName = kClassName;
  if (::RegisterClassExW(&windowClass) == 0) {
    throw EPlatformError("Cannot register the window class: " + win32::ErrorText(::GetLastError()));
  }
}

}  // namespace

uint16_t FormKeyFromVirtualKey(WPARAM key) {
  if (key >= VK_NUMPAD0 && key <= VK_NUMPAD9) return static_cast<uint16_t>('0' + key - VK_NUMPAD0);
  return static_cast<uint16_t>(key);
}

TWin32Form::TWin32Form(TWin32Application& app) : App(app) {
  const HINSTANCE instance = ::GetModuleHandleW(nullptr);
  RegisterFormClass(instance, &WindowProc);
  Window = ::CreateWindowExW(kExStyle, kClassName, L"", kStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, instance, nullptr);
  if (Window == nullptr) {
    throw EPlatformError("Cannot create the window: " + win32::ErrorText(::GetLastError()));
  }
  // Until here its messages (creation, sizing) went to the default procedure.
  ::SetWindowLongPtrW(Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

TWin32Form::~TWin32Form() {
  Events = nullptr;
  ::SetWindowLongPtrW(Window, GWLP_USERDATA, 0);
  ::DestroyWindow(Window);
}

LRESULT CALLBACK TWin32Form::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // The form itself, as the constructor stored it.
  auto* form = reinterpret_cast<TWin32Form*>(  // NOLINT(performance-no-int-to-ptr)
      ::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (form == nullptr) return ::DefWindowProcW(window, message, wParam, lParam);
  return form->Handle(message, wParam, lParam);
}

LRESULT TWin32Form::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_ERASEBKGND:
      return 1;  // the paint covers every pixel
    case WM_PAINT: {
      PAINTSTRUCT paint{};
      const HDC dc = ::BeginPaint(Window, &paint);
      if (dc != nullptr) Paint(dc);
      ::EndPaint(Window, &paint);
      return 0;
    }
    case WM_PRINTCLIENT:
      Paint(reinterpret_cast<HDC>(wParam));  // NOLINT(performance-no-int-to-ptr)
      return 0;
    case WM_KEYDOWN:
      KeyDown(wParam);
      return 0;
    case WM_CHAR:
      Char(wParam);
      return 0;
    case WM_LBUTTONUP:
    case WM_RBUTTONUP:
    case WM_MBUTTONUP:
      if (Events != nullptr) App.Guarded([this] { Events->FormMouseUp(); });
      return 0;
    case WM_CLOSE:
      Close();
      return 0;
    default:
      return ::DefWindowProcW(Window, message, wParam, lParam);
  }
}

void TWin32Form::Paint(HDC dc) const {
  RECT client{};
  ::GetClientRect(Window, &client);
  const HBRUSH face = ::GetSysColorBrush(COLOR_BTNFACE);
  if (Pixels == nullptr || ImageWidth <= 0 || ImageHeight <= 0) {
    ::FillRect(dc, &client, face);
    return;
  }
  // The frame around the image, in four bands, so that the image's pixels are painted once.
  const RECT bands[] = {
      {client.left, client.top, client.right, ImageY},
      {client.left, ImageY + ImageHeight, client.right, client.bottom},
      {client.left, ImageY, ImageX, ImageY + ImageHeight},
      {ImageX + ImageWidth, ImageY, client.right, ImageY + ImageHeight},
  };
  for (const RECT& band : bands) {
    if (band.right > band.left && band.bottom > band.top) ::FillRect(dc, &band, face);
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = ImageWidth;
  info.bmiHeader.biHeight = -ImageHeight;  // rows top first
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;  // B, G, R and a byte the system ignores
  info.bmiHeader.biCompression = BI_RGB;
  ::StretchDIBits(dc, ImageX, ImageY, ImageWidth, ImageHeight, 0, 0, ImageWidth, ImageHeight,
                  Pixels, &info, DIB_RGB_COLORS, SRCCOPY);
}

void TWin32Form::KeyDown(WPARAM key) {
  DropChar = false;
  if (Events == nullptr) return;
  uint16_t code = FormKeyFromVirtualKey(key);
  App.Guarded([&] { Events->FormKeyDown(code); });
  // A consumed key types nothing: the character TranslateMessage made of it is dropped.
  DropChar = code == 0;
}

void TWin32Form::Char(WPARAM character) {
  const bool drop = DropChar;
  DropChar = false;
  // The form takes Latin-1 characters, as the Qt window gives them.
  if (drop || Events == nullptr || character == 0 || character > 0xFF) return;
  char typed = static_cast<char>(character);
  App.Guarded([&] { Events->FormKeyPress(typed); });
}

void TWin32Form::Close() {
  // Once terminating (a double Escape) there is nothing to save.
  if (!App.Terminated() && Events != nullptr) App.Guarded([this] { Events->FormClose(); });
  App.Terminate();
  ::ShowWindow(Window, SW_HIDE);
}

void TWin32Form::DrawImage(int x, int y, const uint32_t* pixels, int width, int height) {
  Pixels = pixels;
  ImageX = x;
  ImageY = y;
  ImageWidth = width;
  ImageHeight = height;
  if (pixels == nullptr || width <= 0 || height <= 0) return;
  const RECT area{x, y, x + width, y + height};
  ::InvalidateRect(Window, &area, FALSE);
  ::UpdateWindow(Window);
}

void TWin32Form::SetBounds(int left, int top, int width, int height) {
  RECT outer{0, 0, width, height};
  ::AdjustWindowRectEx(&outer, kStyle, FALSE, kExStyle);
  ::SetWindowPos(Window, nullptr, left, top, outer.right - outer.left, outer.bottom - outer.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

void TWin32Form::SetCaption(const std::string& caption) {
  ::SetWindowTextW(Window, win32::Widen(caption).c_str());
}

std::string TWin32Form::Caption() const {
  const int length = ::GetWindowTextLengthW(Window);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  const int copied = ::GetWindowTextW(Window, text.data(), length + 1);
  text.resize(static_cast<size_t>(copied < 0 ? 0 : copied));
  return win32::Narrow(text);
}

void TWin32Form::Show() {
  ::ShowWindow(Window, SW_SHOWNORMAL);
  ::SetForegroundWindow(Window);
  ::UpdateWindow(Window);
}

}  // namespace platform
