#pragma once
// TSession: what the window and the batch commands both work with: the settings, the SIO bus
// port over the process's FTDI library, the drives D1 to D4 on it and their discovery, and the
// settings resolved (with what the command line adds) into a rescue's and a write's contexts.
// The window's form owns one; a batch command makes its own, with no window.
// Trap: the port reads the FTDI device list once, when the session is made; discovery prints
// through the caller's printer and processes messages while D1 is asked, so handlers run there.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/CatalogKeeper.h"
#include "archive/Atr.h"
#include "archive/SectorStates.h"
#include "platform/Application.h"
#include "sio/Protocol.h"
#include "transfer/Rescue.h"
#include "transfer/Write.h"
#include "ui/Config.h"

namespace sio {
class TAtari;
class TTenfifty;
}  // namespace sio

namespace app {

struct TFtdiChoice;

// What a discovery found.
enum TDiscovery : uint8_t {
  discovery_no_interface,  // no FTDI device, the interface would not open, or no bus speed
  discovery_no_drive,      // the interface is ready, but no drive answered
  discovery_found,         // D1 answered, or a drive of D2 to D4 that was sought
};

// The modem line of COMMAND as the INI's [Comm] section names it.
sio::TCommandWiring CommandWiring(const ui::TConfig& config);

class TSession {
 public:
  // Text for the log, then a line end if newLine.
  using TPrint = std::function<void(const std::string& text, bool newLine)>;
  static constexpr size_t kDrives = 4;

  // Reads the settings (each line of what is wrong with them on stderr), then makes the bus
  // port over the process's FTDI library.
  explicit TSession(platform::TApplication& app);
  ~TSession();
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  // The interface the command line chose (--interface spec, made into ftdi): the virtual
  // interface's COMMAND wiring from the settings, the link's timing, the serial number to open,
  // and the kind the report names.
  void UseInterface(const TFtdiChoice& ftdi, const std::string& spec);

  // Lists the interfaces, opens the first one afresh at the bus's standard speed, asks D1 for
  // its status and format, then D2 to D4 as Sought names them.
  TDiscovery Discover(const TPrint& print);
  // The drive objects of D1 to D4 (index 1 to 4); a discovery makes them anew.
  std::unique_ptr<sio::TTenfifty>& Drive(size_t n) { return Drives[n]; }
  // The drive answered the last discovery.
  bool Found(size_t n) const { return Drives[n] != nullptr && Seen[n]; }
  bool FoundBesideD1() const;
  void ReleaseDrives();
  // The bus and every drive back at the standard speed, each drive's status asked again.
  void ResetDrives();
  // The drives a discovery asks for besides D1 (all of them unless told otherwise).
  std::array<bool, kDrives + 1> Sought{false, true, true, true, true};

  ui::TConfig& Config() { return *ConfigField; }
  ui::TConfigRef ConfigRef() const { return &ConfigField; }
  sio::TAtari& Port() { return *Atari; }
  // What to check when drive n did not answer: the drive, the cable, the line COMMAND is on.
  std::string NoDriveHint(uint8_t n) const;
  // Saves the settings unless they could not be read; a failure is one line on stderr.
  void SaveConfig();

  // The interface's serial number the report names: the one chosen, else the first listed.
  std::string InterfaceSerial() const;
  // The contexts of a rescue and of a write on this session's port, states and settings.
  transfer::TRescueContext RescueContext(transfer::TTransferEvents& events,
                                         transfer::TWriteFailure onWriteFailure);
  transfer::TWriteContext WriteContext(transfer::TTransferEvents& events,
                                       transfer::TWriteOptions options);
  // The last transfer's sector states, kept for its map.
  std::unique_ptr<archive::TSectorStates>& States() { return SectorStates; }
  archive::TAtr* AtrImage = nullptr;  // set only while a rescue runs; the rescue owns it

  // The speed a disk is read at: the INI's [Rescue] Speed, or --speed.
  sio::TSpeedChoice SpeedChoice;
  // Passes, report, picture, resume: the INI's [Rescue] section and the command line.
  transfer::TRescueOptions RescueOptions;
  // The kind of interface the bus runs on ("libftdi", "virtual", ...), for the rescue report.
  std::string InterfaceKind = "libftdi";
  // The catalog rescues and writes add their disks to: the INI's [Catalog], the command line's
  // over it.
  TCatalogKeeper Catalogue;

  // What the catalog is told of a rescue's disk (read in drive n), and of an image written to
  // drive n; the label, side and note are the caller's.
  TDiskFacts RescueFacts(const transfer::TRescueResult& result, size_t n) const;
  TDiskFacts WriteFacts(const std::string& image, const transfer::TWriteResult& result,
                        size_t n) const;

 private:
  // D2 to D4 as Sought names them, each asked briefly; a drive found is one line, one not
  // found none.
  void FindMoreDrives(const TPrint& print, TDiscovery& result);

  platform::TApplication& App;
  // First, so that it is released last: the port and the drives read it.
  std::unique_ptr<ui::TConfig> OwnedConfig;
  ui::TConfig* ConfigField = nullptr;  // a field of its own, so that ConfigRef can point at it
  std::unique_ptr<sio::TAtari> Atari;
  std::array<std::unique_ptr<sio::TTenfifty>, kDrives + 1> Drives;  // D1..D4 at 1..4
  std::array<bool, kDrives + 1> Seen{};
  std::unique_ptr<archive::TSectorStates> SectorStates;
};

}  // namespace app
