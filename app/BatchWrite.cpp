// The write command: an image back to the disk in a drive, without a window, with an exit status.
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "app/BatchConsole.h"
#include "app/CommandLine.h"
#include "app/PlatformScope.h"
#include "app/batch.h"
#include "app/main.h"
#include "app/options.h"
#include "app/writeback.h"
#include "archive/DiskWriter.h"
#include "archive/ImageReader.h"
#include "platform/Signals.h"
#include "platform/System.h"
#include "platform/headless/HeadlessApplication.h"
#include "platform/headless/OptionDialogs.h"
#include "sim/VirtualInterface.h"
#include "sio/atari.h"
#include "sio/protocol.h"
#include "sio/tenfifty.h"
#include "ui/atariscreen.h"
#include "ui/config.h"

namespace app {
namespace {

constexpr uint8_t kNoInterface = 255;
constexpr uint8_t kDriveFound = 1;

// The write command reads its own of the command line's values.
using TWriteCommand = TCommandLine;

bool ParseWriteOptions(int argc, char** argv, TWriteCommand& options, std::string& error) {
  if (!ReadCommandLine(argc, argv, command_write, options, error)) return false;
  if (!options.Help && options.Image.empty()) {
    error = "write needs the image to write: pelmo write IMAGE.atr";
    return false;
  }
  return true;
}

std::string Listed(const std::vector<uint16_t>& sectors) {
  std::string text;
  for (size_t i = 0; i < sectors.size(); ++i) {
    if (i > 0) text += ",";
    text += std::to_string(sectors[i]);
  }
  return text;
}

int Finish(const archive::TWriteResult& result, const archive::TImageData& image,
           const std::string& drive) {
  using archive::TWriteOutcome;
  switch (result.Outcome) {
    case TWriteOutcome::no_drive:
      Say("no drive answered as " + drive + "; nothing written");
      return batch_no_drive;
    case TWriteOutcome::write_protected:
      Say("the disk in " + drive + " is write-protected; nothing written");
      return batch_disk_refused;
    case TWriteOutcome::format_mismatch:
      Say("the disk in " + drive + " is " + archive::FormatText(result.DiskFormat) +
          ", the image " + archive::FormatText(image.Format) +
          "; nothing written (add --format to format the disk to the image's format)");
      return batch_disk_refused;
    case TWriteOutcome::format_failed:
      Say("the disk in " + drive + " was not formatted to " + archive::FormatText(image.Format) +
          "; nothing written");
      return batch_disk_refused;
    case TWriteOutcome::speed_refused:
      Say("the interface cannot run at the speed asked for; nothing written");
      return batch_usage;
    case TWriteOutcome::interrupted:
      Say("interrupted after " + std::to_string(result.Written) +
          " sectors written; the disk is not a whole copy");
      return batch_interrupted;
    case TWriteOutcome::interface_lost:
    case TWriteOutcome::drive_silent:
      Say(std::string(result.Outcome == TWriteOutcome::interface_lost
                          ? "the interface was lost"
                          : "the drive stopped answering") +
          " after " + std::to_string(result.Written) +
          " sectors written; the disk is not a whole copy");
      return batch_no_drive;
    case TWriteOutcome::given_up:
      Say("gave up after " + std::to_string(result.Failed.size()) + " sectors failed to write (" +
          std::to_string(result.Written) +
          " sectors written); the disk may need formatting (--format)");
      return batch_some_bad;
    case TWriteOutcome::completed:
      break;
  }
  std::string line = std::to_string(result.Written) + " of " + std::to_string(result.Total) +
                     " sectors written to " + drive;
  if (result.Formatted) line += " (formatted " + archive::DensityOf(image.Format) + ")";
  if (!result.Failed.empty()) {
    line += ", " + std::to_string(result.Failed.size()) + " failed: " + Listed(result.Failed);
  }
  if (result.Verified > 0 || !result.Mismatched.empty()) {
    line += "; " + std::to_string(result.Verified) + " verified";
    if (!result.Mismatched.empty()) {
      line +=
          ", " + std::to_string(result.Mismatched.size()) + " differ: " + Listed(result.Mismatched);
    }
  }
  const bool cut = image.Complete < image.Counted;
  if (cut) line += "; the image ends early, the rest of it was not written";
  Say(line);
  if (!result.Failed.empty() || !result.Mismatched.empty()) return batch_some_bad;
  return cut ? batch_not_written : batch_all_read;
}

void ShowProgress(TBatchConsole& console, const archive::TWriteProgress& progress) {
  if (progress.Finished) {
    console.EndBar();
    return;
  }
  const double elapsed = console.Elapsed();
  std::string text = std::string(progress.Verifying ? "verify " : "write ") +
                     std::to_string(progress.N) + "/" + std::to_string(progress.Total) +
                     (progress.Verifying ? "  differ " : "  failed ") +
                     std::to_string(progress.Failed) + "  " + Clock(elapsed);
  console.Show(progress.Done, progress.Total, text);
}

int RunWriteCommand(const TWriteCommand& options, const archive::TImageData& image,
                    TFtdiChoice& ftdi) {
  platform::THeadlessApplication app(-1, stderr);
  platform::TOptionDialogs dialogs({}, stderr);
  const TPlatformScope scope(&app, &dialogs, nullptr, ftdi.Library.get());
  TBatchConsole console;

  std::unique_ptr<TPelmo> form;
  try {
    form = std::make_unique<TPelmo>(app, false);
  } catch (const std::exception& error) {
    Say(error.what());
    return batch_no_drive;
  }
  app.SetOnIdle(nullptr);
  if (ftdi.Virtual != nullptr) ftdi.Virtual->SetCommandWiring(CommandWiring(*form->Config));
  form->Atari->SetLinkTiming(ftdi.Link);
  form->Atari->SetSerial(ftdi.Serial);
  if (options.SpeedGiven) form->SpeedChoice = options.Speed;
  form->Screen->SetLogSink([&console](const std::string& line) { console.Line(line); });
  auto saveConfig = [&form] {
    if (form->Config->LeftAsItIs()) return;
    try {
      form->Config->Save();
    } catch (const std::exception& error) {
      Say(error.what());
    }
  };

  const std::string drive = "D" + std::to_string(options.Drive);
  // Of D2 to D4 only the drive written to is asked for.
  form->Sought = {};
  form->Sought[static_cast<size_t>(options.Drive)] = true;
  const uint8_t found = form->InitDrives();
  if (found == kNoInterface || (options.Drive == 1 && found != kDriveFound)) {
    Say(found == kNoInterface ? "no usable interface" : "no drive answered as D1");
    saveConfig();
    return batch_no_drive;
  }
  // A drive discovery did not find is still addressed by its number.
  auto& entry = form->Drives[static_cast<size_t>(options.Drive)];
  if (entry == nullptr) {
    entry = std::make_unique<sio::TTenfifty>(
        *form->Atari, static_cast<uint8_t>(sio::DeviceD1 + options.Drive - 1));
  }

  int status = batch_not_written;
  try {
    const archive::TWriteResult result =
        RunWrite(*form, *entry, image, options.Write,
                 [&app, &console](const archive::TWriteProgress& progress) {
                   if (platform::StopRequested()) app.Terminate();
                   ShowProgress(console, progress);
                 });
    console.EndBar();
    status = Finish(result, image, drive);
  } catch (const std::exception& error) {
    console.EndBar();
    Say(error.what());
    status = batch_no_drive;
  }
  saveConfig();
  form.reset();
  return status;
}

}  // namespace

std::string WriteUsage() {
  return "Usage: pelmo write IMAGE.atr|IMAGE.xfd [--format] [--verify] [--speed SPEED]\n"
         "                   [--drive N] [--interface SPEC] [--config PATH] [--verbose]\n"
         "Writes an image back to the disk in a drive, without a window. Nothing is written to\n"
         "a write-protected disk, nor to a disk of another format than the image's (unless\n"
         "--format), nor after a format that failed.\n"
         "\n" +
         OptionHelp(command_write) +
         "\n"
         "The sectors are written in order, each with the drive's own check ('W'); a sector\n"
         "whose write fails gets one more try after a recovery step. The screen's lines go to\n"
         "stderr; on a terminal the last line shows the progress. An image shorter than its\n"
         "format, or whose file ends before its header says, is written as far as it goes.\n"
         "Ctrl-C, SIGTERM or SIGHUP stop the writing.\n"
         "Exit status: 0 every sector written (and verified); 1 some sectors failed to write or\n"
         "differ when read back; 2 usage error; 3 no usable interface or no drive, or the\n"
         "interface or the drive lost during the writing; 4 the image cannot be read or is not\n"
         "a valid ATR or XFD image (nothing written), or its file ends early (what it holds is\n"
         "written); 5 stopped by a signal; 6 the disk is write-protected, of another format\n"
         "than the image's without --format, or the format was refused or found bad sectors.\n";
}

int BatchWrite(int argc, char** argv, const TInterfaceFactory& createInterface) {
  TWriteCommand options;
  std::string error;
  if (!ParseWriteOptions(argc, argv, options, error)) {
    Say(error + " (see pelmo write --help)");
    return batch_usage;
  }
  if (!options.Config.empty()) ui::TConfig::UsePath(options.Config);
  platform::SetDiagnostics(options.Verbose);
  if (options.Help) {
    std::fputs(WriteUsage().c_str(), stdout);
    return batch_all_read;
  }
  // The image first: no interface is opened for a file that cannot be written anyway.
  archive::TImageData image;
  if (!LoadImage(options.Image, image, error)) {
    Say(error + "; nothing written");
    return batch_not_written;
  }
  TFtdiChoice ftdi;
  if (!createInterface(options.Interface, ftdi, error) || ftdi.Library == nullptr) {
    Say(error.empty() ? "cannot use the interface " + options.Interface : error);
    return ftdi.Missing ? batch_no_drive : batch_usage;
  }
  return RunWriteCommand(options, image, ftdi);
}

}  // namespace app
