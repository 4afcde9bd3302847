#pragma once
// The dialogs over Win32: the save and open dialogs (GetSaveFileNameW, GetOpenFileNameW) and the
// question, the message and the error box (MessageBoxW), each modal to the active window; the
// system's modal loop goes on dispatching timer ticks and painting while one is open.
// Trap: the save dialog asks nothing about overwriting (the caller does), and neither dialog
// changes the current folder.
#include <string>

#include "platform/Dialogs.h"

namespace platform {

// "Atari image ATR|*.atr|All|*.*" -> L"Atari image ATR\0*.atr\0All\0*.*\0\0": the pairs of a
// file dialog's filter, each string ended by a NUL and the list by another.
std::wstring Win32FilterFromPipes(const std::string& filter);

// A message's line ends as a message box shows them: "\r\n", "\n\r" and a lone "\r" become "\n".
std::wstring Win32MessageText(const std::string& text);

class TWin32Dialogs final : public TDialogs {
 public:
  bool ExecuteSave(const TSaveDialogOptions& options, std::string& fileName) override;
  bool ExecuteOpen(const TOpenDialogOptions& options, std::string& fileName) override;
  TModalResult Question(const std::string& caption, const std::string& message,
                        TModalResult preferred = TModalResult::mrYes) override;
  void ShowMessage(const std::string& text) override;
  void ShowError(const std::string& text) override;
};

}  // namespace platform
