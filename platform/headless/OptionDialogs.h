#pragma once
// Dialogs without a window, answered by the command line: the save dialog by --save-as PATH
// (none: cancelled), the open dialog by --open PATH (none: cancelled), every Yes/No question by
// --overwrite yes|no (none: No). Boxes, and the
// question with its answer, print one line each on stderr.
// Trap: like a real save dialog, the answer comes back absolute and with the default extension
// added when it has none; a folder that does not exist is refused (path must exist).
#include <cstdio>
#include <string>
#include <utility>

#include "platform/Dialogs.h"

namespace platform {

struct TDialogAnswers {
  std::string SaveAs;      // empty: the save dialog is cancelled
  bool Overwrite = false;  // the answer to every Yes/No question
};

class TOptionDialogs final : public TDialogs {
 public:
  explicit TOptionDialogs(TDialogAnswers answers, std::FILE* out = stderr);
  // The file the open dialog answers (--open PATH); empty: it is cancelled.
  void AnswerOpen(std::string path) { Open = std::move(path); }
  // The questions answered without their line; messages and errors are still written.
  void AnswerQuietly() { QuietAnswers = true; }

  bool ExecuteSave(const TSaveDialogOptions& options, std::string& fileName) override;
  bool ExecuteOpen(const TOpenDialogOptions& options, std::string& fileName) override;
  TModalResult Question(const std::string& caption, const std::string& message,
                        TModalResult preferred = TModalResult::mrYes) override;
  void ShowMessage(const std::string& text) override;
  void ShowError(const std::string& text) override;

 private:
  void Line(const std::string& text);

  TDialogAnswers Answers;
  std::string Open;
  std::FILE* Out;
  bool QuietAnswers = false;
};

}  // namespace platform
