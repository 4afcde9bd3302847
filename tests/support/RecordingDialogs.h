#pragma once
// Dialogs for tests, installed in place of the platform's: they show nothing and keep the text.
// Trap: the save dialog is always cancelled and every question answered no.
#include <string>
#include <vector>

#include "platform/Dialogs.h"

namespace testsupport {

// Cancels the save dialog, answers no to every question and keeps every text it is shown.
class TRecordingDialogs final : public platform::TDialogs {
 public:
  bool ExecuteSave(const platform::TSaveDialogOptions&, std::string&) override { return false; }
  bool ExecuteOpen(const platform::TOpenDialogOptions&, std::string&) override { return false; }
  platform::TModalResult Question(const std::string&, const std::string&,
                                  platform::TModalResult = platform::TModalResult::mrYes) override {
    return platform::TModalResult::mrNo;
  }
  void ShowMessage(const std::string& text) override { Messages.push_back(text); }
  void ShowError(const std::string& text) override { Errors.push_back(text); }
  std::vector<std::string> Messages;
  std::vector<std::string> Errors;
};

}  // namespace testsupport
