// Reading a whole disk into an ATR image, sector by sector, with one recovery and one more try
// for every sector that fails.
#include "archive/rescue.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#include "archive/DiskMap.h"
#include "archive/atr.h"
#include "platform/System.h"
#include "sio/atari.h"
#include "sio/tenfifty.h"
#include "ui/atariscreen.h"
#include "ui/sounds.h"

namespace archive {
namespace {

constexpr uint8_t kKeyEnter = 13;
constexpr uint8_t kScrollBottom = 20;
constexpr uint8_t kProgressColumn = 1;
constexpr uint8_t kProgressRow = 21;
// PrintAt wraps (and scrolls) once it writes into the last column, so the progress line stops
// one column short of it.
constexpr size_t kProgressWidth = ui::TAtariScreen::Columns - 1 - kProgressColumn;
constexpr uint8_t kOverlayLeft = 4;
constexpr uint8_t kOverlayTop = 1;
constexpr uint8_t kOverlayRight = 35;
constexpr uint16_t kOverlayBytesPerRow = 32;
constexpr int kTries = 2;
constexpr uint32_t kRecoverSettle = 250;
constexpr uint32_t kRecoverPause = 100;
constexpr int kRecoverFirst = 4;
constexpr int kRecoverLast = 703;
constexpr uint16_t kStandardDivisor = 40;
constexpr uint32_t kMaxSectors = 65535;

// Empties the form's AtrImage on every way out, so that it never points at a released writer.
class TAtrImageSlot {
 public:
  TAtrImageSlot(TAtr*& slot, TAtr* writer) : Slot(slot) { Slot = writer; }
  ~TAtrImageSlot() { Slot = nullptr; }
  TAtrImageSlot(const TAtrImageSlot&) = delete;
  TAtrImageSlot& operator=(const TAtrImageSlot&) = delete;

 private:
  TAtr*& Slot;
};

std::string ProgressLine(unsigned t, unsigned s, unsigned n, unsigned total) {
  char line[64];
  std::snprintf(line, sizeof line, "track/sector/of/total: %.2u/%.2u/%.4u/%.4u", t, s, n, total);
  std::string text(line);
  if (text.size() > kProgressWidth) text.resize(kProgressWidth);
  return text;
}

std::string StatusHex(const uint8_t (&status)[4]) {
  char text[16];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X", status[3], status[2], status[1], status[0]);
  return text;
}

// The bytes the drive sends for sector n of this format.
uint16_t FrameLength(uint16_t n, uint16_t bytesPerSector) {
  return n < 4 && bytesPerSector == 256 ? 128 : bytesPerSector;
}

}  // namespace

std::string UnreadableFormat(uint8_t tracks, uint16_t sectorsPerTrack, uint16_t bytesPerSector) {
  if (bytesPerSector > MaxRescueSectorSize) {
    return "Can't read sec.size:" + std::to_string(bytesPerSector) + " (max " +
           std::to_string(MaxRescueSectorSize) + ")";
  }
  const uint32_t total = static_cast<uint32_t>(tracks) * sectorsPerTrack;
  if (total > kMaxSectors) {
    return "Can't read " + std::to_string(total) + " sectors (max " + std::to_string(kMaxSectors) +
           ")";
  }
  return {};
}

TRescueResult Rescue(TRescueContext& context, sio::TTenfifty& drive) {
  TRescueResult result;
  ui::TAtariScreen& screen = context.Screen;

  // Choosing the file.
  context.SaveDialog.InitialDir = platform::CurrentDir();
  std::string fileName;
  if (!context.Dialogs.ExecuteSave(context.SaveDialog, fileName)) return result;
  result.FileName = fileName;
  if (platform::FileExists(fileName) &&
      context.Dialogs.Question("Overwrite ??", "File :" + fileName + " exists." + "\n\r" +
                                                   "Overwrite ?") == platform::TModalResult::mrNo) {
    result.Outcome = TRescueOutcome::declined;
    return result;
  }
  screen.SetBottomLine(kScrollBottom);
  screen.Print("Press ENTER to START.", true);
  for (;;) {
    const uint8_t key = context.GetKey();
    if (context.App.Terminated()) {
      result.Outcome = TRescueOutcome::terminated_prompt;
      return result;
    }
    if (key == kKeyEnter) break;
  }

  // Preparing.
  drive.GetStatus();
  drive.GetPercom();
  const std::string density = drive.DensityText();
  const uint16_t bytesPerSector = drive.BytesPerSector();
  // Refused before the writer exists, so that an existing file stays as it was.
  const std::string refusal =
      UnreadableFormat(drive.Tracks(), drive.SectorsPerTrack(), bytesPerSector);
  if (!refusal.empty()) {
    screen.Print(refusal, true);
    result.Outcome = TRescueOutcome::unreadable_format;
    return result;
  }

  auto writer = std::make_unique<TAtr>(fileName, density);
  TAtrImageSlot slot(context.AtrImage, writer.get());

  // The map takes 8-bit counts; a count that does not fit must not pass for a smaller one.
  const uint16_t sectorsPerTrack = drive.SectorsPerTrack();
  const uint8_t mapSectors = sectorsPerTrack > 255 ? 0 : static_cast<uint8_t>(sectorsPerTrack);
  auto map = std::make_unique<TDiskMap>(context.ConfigRef, mapSectors, drive.Tracks());
  TDiskMap* current = map.get();
  screen.DiskMap = current;
  context.DiskMap = std::move(map);  // releases the previous run's map
  current->Visible = true;

  screen.Print("tracks:" + std::to_string(drive.Tracks()) + " sec/tr:" +
                   std::to_string(sectorsPerTrack) + " sec.size:" + std::to_string(bytesPerSector),
               true);
  screen.OverlayWindow = {kOverlayLeft, kOverlayTop, kOverlayRight,
                          static_cast<uint8_t>(bytesPerSector / kOverlayBytesPerRow)};
  screen.OverlayShown = true;

  const uint16_t total = static_cast<uint16_t>(drive.Tracks() * sectorsPerTrack);
  result.Total = total;
  uint16_t bad = 0;
  std::mt19937 random(static_cast<std::mt19937::result_type>(
      std::chrono::system_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<int> recoverSector(kRecoverFirst, kRecoverLast);

  // Reading.
  uint16_t done = 0;
  for (unsigned t = 0; t < drive.Tracks(); ++t) {
    for (unsigned s = 1; s <= drive.SectorsPerTrack(); ++s) {
      const auto n = static_cast<uint16_t>(t * drive.SectorsPerTrack() + s);
      bool read = false;
      for (int tries = kTries; tries > 0; --tries) {
        screen.PrintAt(ProgressLine(t, s, n, total), kProgressColumn, kProgressRow, true);
        if (context.OnProgress) {
          context.OnProgress(
              {static_cast<uint8_t>(t), static_cast<uint16_t>(s), n, total, done, bad, false});
        }
        ui::PlayDriveSound(ui::snd_1050_normal);
        current->SetStatus(n, sect_inuse_status);
        screen.Compose();
        read = drive.ReadSector(n);
        const uint16_t shown = std::min(bytesPerSector, MaxRescueSectorSize);
        for (uint16_t i = 0; i < shown; ++i) {
          const size_t row = kOverlayTop + i / kOverlayBytesPerRow;
          const size_t column = kOverlayLeft + i % kOverlayBytesPerRow;
          screen.OverlayBuffer[row * ui::TAtariScreen::Columns + column] = drive.Buffer[i];
        }
        context.App.ProcessMessages();
        if (context.App.Terminated()) {
          // The image is not written: the file stays as created, empty.
          writer->Abandon();
          result.Outcome = TRescueOutcome::terminated_reading;
          result.BadSectors = bad;
          return result;
        }
        if (read) break;
        screen.Print("Trying to recover sector: " + std::to_string(n), true);
        platform::Sleep(kRecoverSettle);
        drive.GetStatus();
        platform::Sleep(kRecoverPause);
        screen.Print(StatusHex(drive.Status), true);
        drive.ReadSector(static_cast<uint16_t>(recoverSector(random)));
        platform::Sleep(kRecoverPause);
      }
      if (!read) {
        screen.Print("BadSector:" + std::to_string(n), true);
        current->SetStatus(n, sect_bad_status);
        screen.Compose();
        ++bad;
      } else {
        const sectStatus state = drive.IsSectorEmpty() ? sect_empty_status : sect_ok_status;
        screen.Compose();
        // Only the bytes the drive sent: the writer's sector may be longer than the drive's
        // (a format at odds with the density), and the rest of it must stay zero.
        uint8_t sector[MaxRescueSectorSize] = {};
        std::memcpy(sector, drive.Buffer, FrameLength(n, bytesPerSector));
        writer->WriteSector(sector, n);
        current->SetStatus(n, state);
        ++result.SectorsRead;
      }
      ++done;
    }
  }
  result.BadSectors = bad;
  if (context.OnProgress) {
    context.OnProgress({static_cast<uint8_t>(drive.Tracks() == 0 ? 0 : drive.Tracks() - 1),
                        drive.SectorsPerTrack(), total, total, done, bad, true});
  }

  // Finishing.
  screen.OverlayShown = false;
  current->Visible = false;
  screen.NewLine();
  screen.Print("ATR " + fileName + " created sucesfully.", true);
  screen.Print(std::to_string(bad) + " bad sectors detected.", true);
  screen.NewLine();
  writer->Close();
  result.ImageWritten = true;
  result.Outcome = TRescueOutcome::completed;
  context.Atari.SetPokeyDivisor(kStandardDivisor);
  return result;
}

}  // namespace archive
