// The session: settings, bus port, drives and their discovery, shared by the window and the
// batch commands.
#include "app/Session.h"

#include <cstdio>
#include <exception>

#include "app/Options.h"
#include "archive/ImageReader.h"
#include "archive/Library.h"
#include "platform/Dialogs.h"
#include "platform/FtdiLibrary.h"
#include "platform/System.h"
#include "platform/Version.h"
#include "sim/VirtualInterface.h"
#include "sio/Atari.h"
#include "sio/Tenfifty.h"

namespace app {

sio::TCommandWiring CommandWiring(const ui::TConfig& config) {
  sio::TCommandWiring wiring;
  wiring.Line =
      config.CommandLine == ui::DTR ? sio::TCommandWiring::line_dtr : sio::TCommandWiring::line_rts;
  wiring.Inverted = config.CommandInverted;
  return wiring;
}

TSession::TSession(platform::TApplication& app) : App(app) {
  OwnedConfig = std::make_unique<ui::TConfig>();
  ConfigField = OwnedConfig.get();
  ui::TConfig& config = *ConfigField;
  // An INI file that cannot be read is no reason not to run: one line each, and the defaults.
  for (const std::string& warning : config.Warnings()) {
    std::fprintf(stderr, "pelmo: %s\n", warning.c_str());
  }
  // A value that cannot be used stays in the file as the user wrote it: only this run uses the
  // default in its place.
  if (std::string error; !ReadSpeed(config.Speed, SpeedChoice, error)) {
    std::fprintf(stderr,
                 "pelmo: Settings file \"%s\": [Rescue] Speed=%s is not auto, standard or a "
                 "divisor from 0 to 40; auto is used for this run, and the file is left as it "
                 "is\n",
                 config.Path().c_str(), ui::TConfig::Shown(config.Speed).c_str());
    config.Speed = "auto";
    config.RefuseValue();
  }
  if (std::string error;
      !config.Geometry.empty() && !ReadGeometry(config.Geometry, RescueOptions.Geometry, error)) {
    std::fprintf(stderr,
                 "pelmo: Settings file \"%s\": [Rescue] Geometry=%s: %s; the drive's is used for "
                 "this run, and the file is left as it is\n",
                 config.Path().c_str(), ui::TConfig::Shown(config.Geometry).c_str(),
                 ui::TConfig::Shown(error).c_str());
    RescueOptions.Geometry = {};
    config.RefuseValue();
  }
  RescueOptions.Retries = config.Retries;
  RescueOptions.Report = config.Report;
  RescueOptions.Picture = config.Picture;
  RescueOptions.Program = std::string(platform::kProductName) + " " + platform::kFileVersion;
  Catalogue.Configure(config);
  Atari = std::make_unique<sio::TAtari>(
      platform::Ftdi(), CommandWiring(config),
      [](const std::string& text) { platform::Dialogs().ShowError(text); });
}

TSession::~TSession() = default;

void TSession::UseInterface(const TFtdiChoice& ftdi, const std::string& spec) {
  sio::TCommandWiring wiring = CommandWiring(*ConfigField);
  if (ftdi.Command != command_as_settings) {
    wiring.Line = ftdi.Command == command_on_dtr ? sio::TCommandWiring::line_dtr
                                                 : sio::TCommandWiring::line_rts;
    Atari->SetWiring(wiring);
  }
  if (ftdi.Virtual != nullptr) ftdi.Virtual->SetCommandWiring(wiring);
  Atari->SetLinkTiming(ftdi.Link);
  Atari->SetSerial(ftdi.Serial);
  InterfaceKind = app::InterfaceKind(spec);
}

std::string TSession::NoDriveHint(uint8_t n) const {
  const std::string number = std::to_string(n);
  const bool onDtr = Atari->CommandWiring().Line == sio::TCommandWiring::line_dtr;
  const std::string other = onDtr ? "RTS" : "DTR";
  std::string line = "check that D" + number + " is on, its drive number switch set to " + number +
                     ", and its SIO cable in; this interface may carry COMMAND on " + other +
                     ": [Comm] Command=" + other + " in " + ConfigField->Path();
  if (InterfaceKind == "libftdi" || InterfaceKind == "d2xx") {
    std::string lower = other;
    for (char& c : lower) c = static_cast<char>(c - 'A' + 'a');
    line += ", or --interface " + InterfaceKind + ":command=" + lower;
  }
  return line;
}

void TSession::SaveConfig() {
  if (ConfigField->LeftAsItIs()) return;
  try {
    ConfigField->Save();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pelmo: %s\n", error.what());
    std::fflush(stderr);
  }
}

TDiscovery TSession::Discover(const TPrint& print) {
  if (Atari->Handle()) {
    const bool lost = Atari->DeviceLost();
    Atari->Close();
    // An interface that went away may be back (plugged in again, maybe as another device):
    // only then is the device list read again.
    if (lost) Atari->Rescan();
  }
  const auto count = Atari->DeviceCount();
  if (count == 0) {
    print("No FTDI devices found ...", true);
    // Where a newcomer is stuck: the screen's 40 columns a line.
    if (InterfaceKind == "libftdi" || InterfaceKind == "d2xx") {
      print("Check that the interface is plugged in", true);
      print(InterfaceKind == "libftdi" ? "and the udev rule is installed"
                                       : "and the vendor's D2XX driver installed",
            true);
      if (InterfaceKind == "libftdi") print("(packaging/70-pelmo-ftdi.rules).", true);
      print("Without hardware: --interface virtual", true);
    }
    platform::StdOutLine("disks checked");
    return discovery_no_interface;
  }
  print(std::to_string(count) + " FTDI device(s) found:", true);
  for (decltype(+count) i = 0; i < count; ++i) {
    print(Atari->DeviceSerial(i) + "|" + Atari->DeviceDescription(i) + "|" + Atari->DeviceId(i),
          true);
  }
  // Only the last entry's serial number is looked at; the match changes nothing else.
  const std::string lastSerial = Atari->DeviceSerial(count - 1);
  if (lastSerial.size() >= 3 && lastSerial.compare(0, 3, "VDX") == 0) {
    print("Vendrix's device detected.", true);
  }
  print("", true);
  if (!Atari->Open()) {
    print("Error opening port ...", true);
    return discovery_no_interface;
  }
  print("Device opened succesfully", true);
  if (!Atari->SetPokeyDivisor(sio::kStandardDivisor)) {
    print("Error seting pokey Divisor.", true);
    return discovery_no_interface;
  }
  TDiscovery result = discovery_no_drive;
  Atari->SetTimeouts(sio::kProbeTimeoutMs, sio::kProbeTimeoutMs);
  Seen = {};
  Drives[1] = std::make_unique<sio::TTenfifty>(*Atari, sio::kDeviceD1);
  print("Checking for D1: ", false);
  // Lets the probe line show while the drive is asked.
  App.ProcessMessages();
  sio::TTenfifty& drive = *Drives[1];
  drive.GetStatus();
  if (drive.DrivePresent) {
    drive.GetPercom();
    drive.GetStatus();
    result = discovery_found;
    Seen[1] = true;
  } else {
    print("not ", false);
  }
  print("found.", true);
  FindMoreDrives(print, result);
  Atari->SetTimeouts(sio::kTransferTimeoutMs, sio::kTransferTimeoutMs);
  platform::StdOutLine("disks checked");
  return result;
}

void TSession::FindMoreDrives(const TPrint& print, TDiscovery& result) {
  for (size_t n = 2; n < Drives.size(); ++n) {
    Drives[n].reset();
    if (!Sought[n]) continue;
    auto drive =
        std::make_unique<sio::TTenfifty>(*Atari, static_cast<uint8_t>(sio::kDeviceD1 + n - 1));
    Atari->SetTimeouts(sio::kProbeTimeoutMs, sio::kProbeTimeoutMs);
    App.ProcessMessages();
    if (!drive->Probe()) continue;
    drive->GetPercom();
    drive->GetStatus();
    print("Checking for D" + std::to_string(n) + ": found.", true);
    Drives[n] = std::move(drive);
    Seen[n] = true;
    result = discovery_found;
  }
}

bool TSession::FoundBesideD1() const {
  for (size_t n = 2; n < Drives.size(); ++n) {
    if (Found(n)) return true;
  }
  return false;
}

void TSession::ReleaseDrives() {
  for (auto& drive : Drives) drive.reset();
}

void TSession::ResetDrives() {
  Atari->SetPokeyDivisor(sio::kStandardDivisor);
  for (size_t n = 1; n < Drives.size(); ++n) {
    if (Drives[n] == nullptr) continue;
    // A drive talked to at a high speed is back at the standard one too.
    if (Drives[n]->Speed().High()) Drives[n]->SetSpeed({});
    if (Drives[n]->DrivePresent) Drives[n]->GetStatus();
  }
}

std::string TSession::InterfaceSerial() const {
  if (!Atari->ChosenSerial().empty()) return Atari->ChosenSerial();
  return Atari->DeviceCount() > 0 ? Atari->DeviceSerial(0) : std::string();
}

transfer::TRescueContext TSession::RescueContext(transfer::TTransferEvents& events,
                                                 transfer::TWriteFailure onWriteFailure) {
  transfer::TRescueOptions options = RescueOptions;
  options.Interface = InterfaceKind;
  options.Serial = InterfaceSerial();
  return {App,          events,      *Atari,  AtrImage,
          SectorStates, SpeedChoice, options, std::move(onWriteFailure)};
}

transfer::TWriteContext TSession::WriteContext(transfer::TTransferEvents& events,
                                               transfer::TWriteOptions options) {
  return {App, events, *Atari, SectorStates, SpeedChoice, options};
}

TDiskFacts TSession::RescueFacts(const transfer::TRescueResult& result, size_t n) const {
  TDiskFacts facts;
  facts.Kind = "rescue";
  facts.Image = result.WrittenTo;
  facts.Drive = "D" + std::to_string(n);
  facts.Serial = InterfaceSerial();
  facts.Good = result.SectorsRead;
  facts.Bad = result.BadSectors;
  facts.Contents = result.Contents;
  if (SectorStates != nullptr) {
    for (uint16_t s = 1; s <= result.Total; ++s) {
      facts.BadSectors.push_back(SectorStates->Get(s) != archive::sect_ok_status &&
                                 SectorStates->Get(s) != archive::sect_empty_status);
    }
  }
  return facts;
}

TDiskFacts TSession::WriteFacts(const std::string& image, const transfer::TWriteResult& result,
                                size_t n) const {
  TDiskFacts facts;
  facts.Kind = "write";
  facts.Image = image;
  facts.Drive = "D" + std::to_string(n);
  facts.Serial = InterfaceSerial();
  facts.Good = result.Written;
  facts.Bad = static_cast<uint32_t>(result.Failed.size());
  // The sectors its rescue could not read, as the report beside the image tells them: the files
  // on them are as damaged on the disk written as in the image.
  archive::TImageData data;
  std::vector<archive::sectStatus> states;
  bool reported = false;
  std::string error;
  if (archive::ReadImageFile(image, data, error) &&
      archive::StatesBeside(image, data, states, reported, error) && reported) {
    for (const archive::sectStatus state : states) {
      facts.BadSectors.push_back(state != archive::sect_ok_status &&
                                 state != archive::sect_empty_status);
    }
  }
  return facts;
}

}  // namespace app
