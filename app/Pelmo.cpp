// The form: creation, the timer with the start-up pictures and the status line, the keys.
#include <cstddef>
#include <cstdio>
#include <span>
#include <string>

#include "app/Options.h"
#include "app/Pelmo.h"
#include "archive/SectorStates.h"
#include "platform/Errors.h"
#include "platform/FtdiLibrary.h"
#include "platform/Resources.h"
#include "platform/Signals.h"
#include "platform/System.h"
#include "platform/Version.h"
#include "sio/Atari.h"
#include "sio/Tenfifty.h"
#include "ui/AtariScreen.h"
#include "ui/DiskMap.h"
#include "ui/Sounds.h"

namespace app {
namespace {

constexpr int kFormLeft = 102;
constexpr int kFormTop = 134;
constexpr int kFormWidth = 672;
constexpr int kFormHeight = 416;
constexpr int kTimerInterval = 20;

constexpr uint16_t kVkEscape = 27;
constexpr uint16_t kVkF1 = 112;
constexpr uint16_t kVkF2 = 113;
constexpr uint16_t kVkF3 = 114;

// A start-up picture: 640 columns of 144 lines, stored column by column.
constexpr uint16_t kSplashWidth = 640;
constexpr uint16_t kSplashHeight = 144;
constexpr uint16_t kSplashTop = 126;
constexpr std::size_t kSplashSize = std::size_t{kSplashWidth} * kSplashHeight;
constexpr uint16_t kSplashSteps = 40;
constexpr uint16_t kSplashStepColumns = kSplashWidth / kSplashSteps;

}  // namespace

TPelmo::TPelmo(platform::TApplication& app, bool playStartup)
    : App(app), Surface(app.CreateForm()), Timer1(app.CreateTimer()), PlayStartup(playStartup) {
  Surface->SetBounds(kFormLeft, kFormTop, kFormWidth, kFormHeight);
  Timer1->SetInterval(kTimerInterval);
  Timer1->SetEnabled(false);
  Timer1->SetOnTimer([this] {
    // A tick's own message processing never starts a pass: the pass would run inside the tick,
    // and the timer, whose handler is still running, would not tick again until it ended.
    const TIdleLockGuard lock(App);
    Guarded([this] { Timer1Timer(); });
  });
  FormCreate();
  if (!PlayStartup) {
    // Nothing to draw the pictures on: the first idle moment starts the first pass.
    FirstTick = false;
    InstallMainLoop();
  }
  Surface->SetEvents(this);
  Surface->Show();
}

TPelmo::~TPelmo() {
  Timer1->SetEnabled(false);
  Timer1->SetOnTimer(nullptr);
  App.SetOnIdle(nullptr);
  Surface->SetEvents(nullptr);
}

void TPelmo::FormCreate() {
  ShowStatus = false;
  // The settings first, then the bus port, which reads the FTDI device list now.
  OwnedSession = std::make_unique<TSession>(App);
  Screen = std::make_unique<ui::TAtariScreen>(this, Session().ConfigRef());
  Screen->Clear();
  Screen->ClearOverlay();
  Surface->SetCaption(std::string(platform::kProductName) + " v." + platform::kFileVersion);
  SaveDialog1.DefaultExt = ".atr";
  SaveDialog1.Filter = "Atari image ATR|*.atr|Atari image XFD|*.xfd|Atari image ATX|*.atx";
  SaveDialog1.PathMustExist = true;
  SaveDialog1.EnableSizing = true;
  SaveDialog1.ViewDetail = true;
  Timer1->SetEnabled(true);
}

void TPelmo::FormClose() {
  Guarded([this] {
    ui::TConfig& config = Session().Config();
    if (!config.LeftAsItIs()) config.Save();
  });
  // Closing the only window ends the program, also when the save failed.
  App.Terminate();
}

void TPelmo::FormKeyDown(uint16_t& key) {
  Guarded([this, &key] {
    switch (key) {
      case kVkEscape:
        if (EscapeArmed && Reading) {
          StopReading = true;
          EscapeArmed = false;
        } else if (EscapeArmed) {
          App.Terminate();
        } else {
          EscapeArmed = true;
          if (Reading) {
            Screen->Print("Escape again stops the reading: what was read goes to " + ReadingPartial,
                          true);
          }
        }
        key = 0;
        break;
      case kVkF1:
        ShowHelp();
        key = 0;
        break;
      case kVkF2:
        Screen->OverlayShown = !Screen->OverlayShown;
        Screen->MarkDirty();
        key = 0;
        break;
      case kVkF3:
        if (Screen->DiskMap != nullptr) {
          Screen->DiskMap->Visible = !Screen->DiskMap->Visible;
          Screen->MarkDirty();
        }
        key = 0;
        break;
      default:
        EscapeArmed = false;
        break;
    }
  });
}

void TPelmo::FormKeyPress(char& key) { LastKey = static_cast<uint8_t>(key); }

void TPelmo::FormMouseUp() {}

void TPelmo::Timer1Timer() {
  // Ctrl-C, SIGTERM or SIGHUP end the program as a double Escape does; a rescue under way keeps
  // what it read.
  if (platform::StopRequested() && !App.Terminated()) App.Terminate();
  if (FirstTick) PlayStartupSequence();
  const auto& d1 = Session().Drive(1);
  if (ShowStatus && d1 != nullptr) Screen->PrintAt(d1->StatusLine(), 2, 23, true);
  if (ShowStatus) ShowMoreStatus();
  Screen->Render(*Surface, false);
  App.ProcessMessages();
}

void TPelmo::ShowMoreStatus() {
  // Each after the one before, as wide as D1's "D1:ED u" and a space.
  constexpr uint8_t kStatusWidth = 8;
  for (size_t n = 2; n <= TSession::kDrives; ++n) {
    if (!Session().Found(n)) continue;
    Screen->PrintAt(Session().Drive(n)->StatusLine(),
                    static_cast<uint8_t>(2 + kStatusWidth * (n - 1)), 23, true);
  }
}

void TPelmo::PlayStartupSequence() {
  Timer1->SetEnabled(false);
  // However the pictures end (a missing one raises), the program goes on to its run loop.
  struct TFinish {
    TPelmo& Form;
    ~TFinish() {
      // A close during the pictures ends the program before its first pass.
      if (!Form.App.Terminated()) Form.InstallMainLoop();
      Form.FirstTick = false;
      Form.Timer1->SetEnabled(true);
    }
  } finish{*this};

  Screen->Render(*Surface, true);
  DrawSplash("SPLASH1", false, 50);
  platform::Sleep(666);
  DrawSplash("SPLASH2", true, 10);
  Screen->Blit(*Surface);
  App.ProcessMessages();
  platform::Sleep(3000);
}

void TPelmo::DrawSplash(const char* resource, bool turbo, uint32_t pauseMs) {
  std::span<const uint8_t> picture = platform::FindResource(resource);
  if (picture.size() < kSplashSize) {
    throw platform::EResNotFound(std::string("Resource ") + resource + " is too short");
  }
  for (uint16_t step = 0; step < kSplashSteps; ++step) {
    ui::PlayDriveSound(turbo ? ui::snd_1050_turbo : ui::snd_1050_normal);
    platform::Sleep(pauseMs);
    const int first = step * kSplashStepColumns;
    for (int x = first; x < first + kSplashStepColumns; ++x) {
      for (int y = 0; y < kSplashHeight; ++y) {
        Screen->PutPixel(static_cast<uint16_t>(x), static_cast<uint16_t>(kSplashTop + y),
                         picture[static_cast<std::size_t>(x) * kSplashHeight + y]);
      }
    }
    Screen->Blit(*Surface);
  }
}

void TPelmo::InstallMainLoop() {
  App.SetOnIdle([this](bool& done) { MainLoop(done); });
}

uint8_t TPelmo::GetKey() {
  LastKey = 0;
  App.KeyWaitBegin();
  struct TEndWait {
    platform::TApplication& App;
    ~TEndWait() { App.KeyWaitEnd(); }
  } endWait{App};
  do {
    if (App.Terminated()) return 0;
    App.ProcessMessages();
    platform::Sleep(kTimerInterval);
  } while (LastKey == 0);
  const uint8_t key = LastKey;
  LastKey = 0;
  return key;
}

void TPelmo::ShowHelp() {
  Screen->Clear();
  Screen->Print("F1: Show this help.", true);
  Screen->Print("F2: Toggle buffer overlay.", true);
  Screen->Print("F3: Toggle disk map.", true);
  Screen->Print("F4: Any idea hat it can be used for?", true);
  Screen->Print("EN: rescan etc.. allround key.", true);
  // The keys that came since, in their own words.
  Screen->NewLine();
  Screen->Print("1-4: read the disk in that drive.", true);
  Screen->Print("W: write an image to the disk in D1.", true);
  Screen->Print("SPACE: every drive back to standard", true);
  Screen->Print("       speed, its status asked again.", true);
  Screen->Print("F2: the sector buffer while reading.", true);
  Screen->Print("F3: the map, or the text behind it.", true);
  Screen->Print("ESC twice: stop a reading; in the", true);
  Screen->Print("       menu, end the program.", true);
  HelpShown = true;
}

}  // namespace app
