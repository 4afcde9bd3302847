#pragma once
// AskForRescue: the questions a rescue asks before the work, in their order: the file (the save
// dialog), whether to resume from the partial image of an earlier reading beside it, whether to
// overwrite a file that is there, then "Press ENTER to START." and the key. The window asks
// them with its dialogs and keys; the batch commands answer them from their command line.
// Trap: nothing is touched before ENTER: neither the drive nor the file.
#include <cstdint>
#include <functional>

#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "transfer/Rescue.h"
#include "transfer/TransferEvents.h"

namespace app {

struct TRescueQuestions {
  platform::TApplication& App;
  platform::TDialogs& Dialogs;
  platform::TSaveDialogOptions& SaveDialog;
  transfer::TTransferEvents& Events;
  std::function<uint8_t()> GetKey;  // the next key; 0 at once when the application ends
  bool Attended = false;  // someone sits at the window: resuming is asked (else only --resume)
  bool Resume = false;    // --resume: a partial image is resumed without asking
  bool DiscardPartial = false;  // --discard-partial: read anew although a partial image is there
};

// rescue_completed with job filled when the reading may begin; else the outcome that ended it
// (cancelled, declined, a partial image nobody said to resume or discard, or the application
// ending at the prompt).
transfer::TRescueOutcome AskForRescue(TRescueQuestions& questions, transfer::TRescueJob& job);

}  // namespace app
