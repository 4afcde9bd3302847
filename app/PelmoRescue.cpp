// The window's rescue: its questions asked with the dialogs and keys, the reading shown on the
// form's screen, the result held until a key.
#include <cstdio>
#include <string>

#include "app/Pelmo.h"
#include "app/RescueQuestions.h"
#include "app/SaveFallback.h"
#include "app/ScreenEvents.h"
#include "platform/Dialogs.h"
#include "sio/Tenfifty.h"
#include "transfer/Rescue.h"
#include "ui/AtariScreen.h"

namespace app {

void TPelmo::rescue(size_t n) {
  const std::unique_ptr<sio::TTenfifty>& drive = Session().Drive(n);
  if (drive == nullptr) return;
  platform::TDialogs& dialogs = platform::Dialogs();
  TScreenEvents events(*Screen, Session().ConfigRef(), LastMap);
  TRescueQuestions questions{App,
                             dialogs,
                             SaveDialog1,
                             events,
                             [this] { return GetKey(); },
                             !Unattended,
                             Session().RescueOptions.Resume,
                             Session().RescueOptions.DiscardPartial};
  transfer::TRescueJob job;
  if (AskForRescue(questions, job) != transfer::rescue_completed) return;
  // Nobody at a headless program answers a second save dialog: its image goes where the batch
  // command's would.
  transfer::TRescueContext context = Session().RescueContext(
      events, Unattended ? FallBackToOtherFiles([](const std::string& line) {
        std::fprintf(stderr, "pelmo: %s\n", line.c_str());
      })
                         : AskForAnotherFile(dialogs, SaveDialog1));
  if (!Unattended) {
    context.GoOnAfterFailures = [&dialogs] {
      return dialogs.Question("Go on ??",
                              "The first sectors all failed: the disk may be of another\n\r"
                              "format than the drive says.\n\rGo on reading ?",
                              platform::mrYes) == platform::mrYes;
    };
  }
  const transfer::TRescueResult result = transfer::Rescue(context, *drive, job);
  if (result.Outcome == transfer::rescue_completed && !Unattended) {
    events.ShowResult([this] { return GetKey(); }, result.Contents);
  }
}

}  // namespace app
