#pragma once
// Modal dialogs. One process-wide instance. Windowed: Qt boxes. Headless: the save and open
// dialogs and the question are answered by command-line options; boxes print their text as one
// stderr line.
#include <string>

namespace platform {

struct TSaveDialogOptions {
  std::string DefaultExt;  // ".atr"
  std::string Filter;      // "Atari image ATR|*.atr"
  std::string InitialDir;
  bool PathMustExist = true;
  bool EnableSizing = true;
  bool ViewDetail = true;
};

// What an open dialog offers: files of the filter's kinds, from the folder InitialDir.
struct TOpenDialogOptions {
  std::string Filter;  // "Atari image|*.atr;*.xfd|All|*"
  std::string InitialDir;
};

enum TModalResult : uint8_t { mrYes, mrNo, mrCancel };

class TDialogs {
 public:
  virtual ~TDialogs() = default;
  // True when the user chose a file; fileName is then its full path.
  virtual bool ExecuteSave(const TSaveDialogOptions& options, std::string& fileName) = 0;
  // True when the user chose a file that exists; fileName is then its full path.
  virtual bool ExecuteOpen(const TOpenDialogOptions& options, std::string& fileName) = 0;
  // A confirmation question with the buttons Yes and No; preferred is the one ENTER presses.
  virtual TModalResult Question(const std::string& caption, const std::string& message,
                                TModalResult preferred = TModalResult::mrYes) = 0;
  // A message box with one OK button.
  virtual void ShowMessage(const std::string& text) = 0;
  // An error dialog with one OK button.
  virtual void ShowError(const std::string& text) = 0;
};

TDialogs& Dialogs();
void SetDialogs(TDialogs* dialogs);

}  // namespace platform
