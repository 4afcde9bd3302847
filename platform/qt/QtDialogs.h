#pragma once
// The dialogs over Qt Widgets: a save and an open dialog (QFileDialog), the Yes/No question, the
// message and the error box (QMessageBox). All are modal to the active window; Qt keeps processing
// events (timer ticks, painting) while one is open. Trap: the save dialog asks nothing about
// overwriting (the caller does), and with "path must exist" a name in a folder that does not exist
// is refused and the dialog shown again.
#include <QString>
#include <string>

#include "platform/Dialogs.h"

namespace platform {

// "Atari image ATR|*.atr|All|*.*" -> "Atari image ATR (*.atr);;All (*.*)".
QString QtFilterFromPipes(const std::string& filter);

// A message's line ends as Qt shows them: "\r\n", "\n\r" and a lone "\r" become "\n".
QString QtMessageText(const std::string& text);

class TQtDialogs final : public TDialogs {
 public:
  bool ExecuteSave(const TSaveDialogOptions& options, std::string& fileName) override;
  bool ExecuteOpen(const TOpenDialogOptions& options, std::string& fileName) override;
  TModalResult Question(const std::string& caption, const std::string& message,
                        TModalResult preferred = TModalResult::mrYes) override;
  void ShowMessage(const std::string& text) override;
  void ShowError(const std::string& text) override;
};

}  // namespace platform
