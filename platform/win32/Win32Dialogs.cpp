#include "platform/win32/Win32Dialogs.h"

// clang-format off
#include <windows.h>
#include <commdlg.h>
// clang-format on

#include <vector>

#include "platform/Version.h"
#include "platform/win32/Text.h"

namespace platform {
namespace {

using win32::Narrow;
using win32::Widen;

// Room for a long path (the dialogs' own limit) and its NUL.
constexpr size_t kPathRoom = 32768;

// What both dialogs share: the owner, the filter, the folder, the buffer for the name.
struct TFileDialog {
  explicit TFileDialog(const std::string& filter, const std::string& initialDir)
      : Filter(Win32FilterFromPipes(filter)), Folder(Widen(initialDir)), Name(kPathRoom, L'\0') {
    Dialog.lStructSize = sizeof(Dialog);
    Dialog.hwndOwner = ::GetActiveWindow();
    Dialog.lpstrFilter = Filter.empty() ? nullptr : Filter.c_str();
    Dialog.nFilterIndex = 1;
    Dialog.lpstrFile = Name.data();
    Dialog.nMaxFile = static_cast<DWORD>(Name.size());
    Dialog.lpstrInitialDir = Folder.empty() ? nullptr : Folder.c_str();
    Dialog.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_NOCHANGEDIR | OFN_DONTADDTORECENT;
  }
  std::string Chosen() const { return Narrow(Name.data()); }

  std::wstring Filter;
  std::wstring Folder;
  std::wstring DefaultExt;
  std::vector<wchar_t> Name;
  OPENFILENAMEW Dialog{};
};

}  // namespace

std::wstring Win32FilterFromPipes(const std::string& filter) {
  if (filter.empty()) return {};
  std::wstring result = Widen(filter);
  // A description without patterns matches every file.
  size_t bars = 0;
  for (wchar_t& c : result) {
    if (c == L'|') {
      c = L'\0';
      ++bars;
    }
  }
  if (bars % 2 == 0) result += std::wstring(1, L'\0') + L"*";
  result += L'\0';
  // The list ends with an empty string: c_str()'s NUL is the second one.
  return result;
}

std::wstring Win32MessageText(const std::string& text) {
  const std::wstring source = Widen(text);
  std::wstring result;
  result.reserve(source.size());
  for (size_t i = 0; i < source.size(); ++i) {
    const wchar_t c = source[i];
    if (c == L'\r' || c == L'\n') {
      const wchar_t pair = c == L'\r' ? L'\n' : L'\r';
      if (i + 1 < source.size() && source[i + 1] == pair) ++i;
      result += L'\n';
    } else {
      result += c;
    }
  }
  return result;
}

bool TWin32Dialogs::ExecuteSave(const TSaveDialogOptions& options, std::string& fileName) {
  TFileDialog file(options.Filter, options.InitialDir);
  std::string extension = options.DefaultExt;
  if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
  file.DefaultExt = Widen(extension);
  file.Dialog.lpstrDefExt = file.DefaultExt.empty() ? nullptr : file.DefaultExt.c_str();
  // The list or details view is the user's choice in this dialog; nothing sets it.
  if (options.PathMustExist) file.Dialog.Flags |= OFN_PATHMUSTEXIST;
  if (options.EnableSizing) file.Dialog.Flags |= OFN_ENABLESIZING;
  if (::GetSaveFileNameW(&file.Dialog) == 0) return false;
  fileName = file.Chosen();
  return !fileName.empty();
}

bool TWin32Dialogs::ExecuteOpen(const TOpenDialogOptions& options, std::string& fileName) {
  TFileDialog file(options.Filter, options.InitialDir);
  file.Dialog.Flags |= OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_ENABLESIZING;
  if (::GetOpenFileNameW(&file.Dialog) == 0) return false;
  fileName = file.Chosen();
  return !fileName.empty();
}

TModalResult TWin32Dialogs::Question(const std::string& caption, const std::string& message,
                                     TModalResult preferred) {
  const UINT button = preferred == TModalResult::mrNo ? MB_DEFBUTTON2 : MB_DEFBUTTON1;
  const int answer = ::MessageBoxW(::GetActiveWindow(), Win32MessageText(message).c_str(),
                                   Widen(caption).c_str(), MB_YESNO | MB_ICONQUESTION | button);
  return answer == IDYES ? TModalResult::mrYes : TModalResult::mrNo;
}

void TWin32Dialogs::ShowMessage(const std::string& text) {
  ::MessageBoxW(::GetActiveWindow(), Win32MessageText(text).c_str(), Widen(kProductName).c_str(),
                MB_OK | MB_ICONINFORMATION);
}

void TWin32Dialogs::ShowError(const std::string& text) {
  ::MessageBoxW(::GetActiveWindow(), Win32MessageText(text).c_str(), L"Error",
                MB_OK | MB_ICONERROR);
}

}  // namespace platform
