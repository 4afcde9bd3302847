// The questions before a rescue.
#include "app/RescueQuestions.h"

#include <filesystem>

#include "archive/Report.h"
#include "platform/Files.h"
#include "platform/System.h"

namespace app {
namespace {

constexpr uint8_t kKeyEnter = 13;

bool ConfirmResume(TRescueQuestions& questions, const std::string& partial) {
  if (questions.Resume) return true;
  // Nobody to ask: only --resume resumes.
  if (!questions.Attended) return false;
  return questions.Dialogs.Question(
             "Resume ??", "A partial image of an earlier reading is here:" + std::string("\n\r") +
                              partial + "\n\r" + "Read only the sectors it lacks ?") ==
         platform::TModalResult::mrYes;
}

bool ConfirmOverwrite(TRescueQuestions& questions, const std::string& fileName) {
  // ENTER keeps the old image: replacing it is the step that cannot be undone.
  return questions.Dialogs.Question("Overwrite ??",
                                    "File :" + fileName + " exists." + "\n\r" + "Overwrite ?",
                                    platform::TModalResult::mrNo) == platform::TModalResult::mrYes;
}

}  // namespace

transfer::TRescueOutcome AskForRescue(TRescueQuestions& questions, transfer::TRescueJob& job) {
  platform::TSaveDialogOptions& dialog = questions.SaveDialog;
  dialog.DefaultExt = ".atr";
  dialog.Filter = "Atari image ATR|*.atr";
  dialog.PathMustExist = true;
  dialog.InitialDir = platform::CurrentDir();
  if (!questions.Dialogs.ExecuteSave(dialog, job.FileName)) return transfer::rescue_cancelled;
  const std::string partial = transfer::PartialPath(job.FileName);
  const bool partialThere = platform::FileExists(partial);
  job.Resume = partialThere && !questions.DiscardPartial && ConfirmResume(questions, partial);
  if (partialThere && !job.Resume && !questions.DiscardPartial && !questions.Attended) {
    // Its good sectors may be the only copy there is: nobody asked, nothing is read.
    questions.Events.Print("A partial image of an earlier reading is here: " + partial +
                               "; it is left as it is (--resume reads only the sectors it lacks, "
                               "--discard-partial reads the disk anew).",
                           true);
    return transfer::rescue_partial_kept;
  }
  // The image, or a file its report, JSON or picture would replace.
  for (const char* beside : {"", ".txt", ".json", ".png"}) {
    const std::string file =
        *beside == 0 ? job.FileName : archive::BesideImage(job.FileName, beside);
    std::error_code code;
    if (!std::filesystem::exists(std::filesystem::symlink_status(platform::PathOf(file), code))) {
      continue;
    }
    job.Replace = true;
    if (!ConfirmOverwrite(questions, file)) {
      job.FileName = file;
      return transfer::rescue_declined;
    }
    break;
  }
  questions.Events.KeepStatusRows();
  questions.Events.Print("Press ENTER to START.", true);
  for (;;) {
    const uint8_t key = questions.GetKey();
    if (questions.App.Terminated()) return transfer::rescue_terminated_prompt;
    if (key == kKeyEnter) return transfer::rescue_completed;
  }
}

}  // namespace app
