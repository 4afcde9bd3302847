// The window's rescue: its questions asked with the dialogs and keys, the reading shown on the
// form's screen, the result held until a key.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "app/KnownDumps.h"
#include "app/Pelmo.h"
#include "app/RescueQuestions.h"
#include "app/SaveFallback.h"
#include "app/ScreenEvents.h"
#include "platform/Dialogs.h"
#include "platform/Files.h"
#include "platform/System.h"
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
  context.StopAsked = [this] { return StopReading; };
  if (HelpShown) {
    Screen->Clear();
    HelpShown = false;
  }
  ReadingPartial = std::filesystem::path(platform::PathOf(transfer::PartialPath(job.FileName)))
                       .filename()
                       .string();
  // However the reading ends (an error leaves it too), Escape is the menu's again.
  struct TReading {
    TPelmo& Form;
    explicit TReading(TPelmo& form) : Form(form) { Form.Reading = true; }
    ~TReading() {
      Form.Reading = false;
      Form.StopReading = false;
      Form.EscapeArmed = false;
    }
  };
  StopReading = false;
  EscapeArmed = false;
  std::optional<TReading> reading(std::in_place, *this);
  const transfer::TRescueResult result = transfer::Rescue(context, *drive, job);
  reading.reset();
  if (result.Outcome != transfer::rescue_completed) return;
  if (result.ImageWritten) {
    // A build without a catalog says so once among the program's own lines, not on the screen.
    TCatalogKeeper& catalogue = Session().Catalogue;
    catalogue.Add(Session().RescueFacts(result, n), [this, &catalogue](const std::string& line) {
      if (catalogue.Available()) {
        Screen->Print(line, true);
      } else {
        platform::StdOutLine(line);
      }
    });
  }
  // The lists of known dumps, when some are set, say whether this disk is preserved already: a
  // line among the result's, above the map.
  std::vector<std::string> problems;
  const std::string verdict =
      result.WrittenTo.empty()
          ? std::string()
          : KnownDumpLine((*Session().ConfigRef())->Dats, result.WrittenTo, problems);
  for (const std::string& problem : problems) events.Print(problem, true);
  if (!verdict.empty()) events.Print(verdict, true);
  if (!Unattended) events.ShowResult([this] { return GetKey(); }, result.Contents);
}

}  // namespace app
