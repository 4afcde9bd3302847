#pragma once
// A rescue run in the test's own process: its questions answered as the batch command answers
// them (the file given, the overwrite question answered yes, ENTER typed at once, resuming only
// when the options say so), then the rescue procedure itself on the context's events.
// Trap: the questions print through the context's events, as the program's do.
#include <cstdint>
#include <cstdio>
#include <string>

#include "app/RescueQuestions.h"
#include "platform/Dialogs.h"
#include "platform/headless/OptionDialogs.h"
#include "sio/Tenfifty.h"
#include "transfer/Rescue.h"

namespace testsupport {

inline transfer::TRescueResult RescueInProcess(transfer::TRescueContext& context,
                                               sio::TTenfifty& drive, const std::string& out) {
  platform::TDialogAnswers answers;
  answers.SaveAs = out;
  answers.Overwrite = true;
  platform::TOptionDialogs dialogs(answers, stderr);
  platform::TSaveDialogOptions save;
  app::TRescueQuestions questions{
      context.App,           dialogs, save, context.Events, [] { return uint8_t{13}; }, false,
      context.Options.Resume};
  transfer::TRescueJob job;
  transfer::TRescueResult result;
  result.Outcome = app::AskForRescue(questions, job);
  result.FileName = job.FileName;
  if (result.Outcome != transfer::rescue_completed) return result;
  return transfer::Rescue(context, drive, job);
}

}  // namespace testsupport
