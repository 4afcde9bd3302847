#pragma once
// Dialogs without a window, answered by the command line: the save dialog by --save-as PATH
// (none: cancelled), the overwrite question by --overwrite yes|no (none: No). Boxes, and the
// question with its answer, print one line each on stderr.
// Trap: like a real save dialog, the answer comes back absolute and with the default extension
// added when it has none; a folder that does not exist is refused (path must exist).
#include <cstdio>
#include <string>

#include "platform/Dialogs.h"

namespace platform {

struct TDialogAnswers {
  std::string SaveAs;      // empty: the save dialog is cancelled
  bool Overwrite = false;  // the answer to every Yes/No question
};

class TOptionDialogs final : public TDialogs {
 public:
  explicit TOptionDialogs(TDialogAnswers answers, std::FILE* out = stderr);

  bool ExecuteSave(const TSaveDialogOptions& options, std::string& fileName) override;
  TModalResult Question(const std::string& caption, const std::string& message) override;
  void ShowMessage(const std::string& text) override;
  void ShowError(const std::string& text) override;

 private:
  void Line(const std::string& text);

  TDialogAnswers Answers;
  std::FILE* Out;
};

}  // namespace platform
