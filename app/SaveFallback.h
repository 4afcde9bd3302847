#pragma once
// What becomes of an image that cannot be written where the user wanted it: the window asks
// for another file (the error box, then the save dialog again, and a last question before the
// image is given up); with nobody to ask, it goes beside the target as NAME.partial.EXT, else
// to a name of its own in the temporary folder.
// Trap: each candidate is tried once; the first failure names them all.
#include <functional>
#include <string>

#include "platform/Dialogs.h"
#include "transfer/Rescue.h"

namespace app {

// The window's answer.
transfer::TWriteFailure AskForAnotherFile(platform::TDialogs& dialogs,
                                          platform::TSaveDialogOptions& saveDialog);
// Nobody to ask (the batch command, the headless program): each failure is one line through say.
transfer::TWriteFailure FallBackToOtherFiles(std::function<void(const std::string&)> say);

}  // namespace app
