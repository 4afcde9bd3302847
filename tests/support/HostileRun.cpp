#include "tests/support/HostileRun.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "app/PlatformScope.h"
#include "app/Session.h"
#include "archive/Atr.h"
#include "archive/SectorStates.h"
#include "platform/headless/HeadlessApplication.h"
#include "platform/headless/OptionDialogs.h"
#include "sim/HostileDrive.h"
#include "sim/VirtualInterface.h"
#include "sio/Atari.h"
#include "sio/Tenfifty.h"
#include "tests/support/InProcessRescue.h"
#include "tests/support/RecordingView.h"
#include "transfer/Rescue.h"

namespace testsupport {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether data and its checksum came one after the other in one of the answers.
bool SentInOne(const std::vector<Bytes>& answers, const Bytes& data) {
  Bytes frame = data;
  unsigned sum = 0;
  for (uint8_t b : data) {
    sum += b;
    if (sum > 255) sum -= 255;
  }
  frame.push_back(static_cast<uint8_t>(sum));
  return std::any_of(answers.begin(), answers.end(), [&frame](const Bytes& answer) {
    return std::search(answer.begin(), answer.end(), frame.begin(), frame.end()) != answer.end();
  });
}

// What one run left behind is what the drive said, or zero and counted bad; else what is wrong.
std::string Check(const transfer::TRescueResult& result, const archive::TSectorStates* states,
                  const sim::THostileDrive& drive) {
  if (result.WrittenTo.empty()) return {};
  if (states == nullptr) return "an image without sector states";
  const Bytes file = ReadBytes(result.WrittenTo);
  if (file.size() < 16) return "an image shorter than its header";
  const uint16_t size = static_cast<uint16_t>(file[4] | file[5] << 8);
  const archive::TAtr layout(sio::TDiskGeometry::OfSectors(result.Total, size));
  if (file.size() != layout.Image.size()) return "an image whose size is not its geometry's";
  if (states->SectorCount() != result.Total) return "states for another number of sectors";
  if (states->Count(archive::sect_ok_status) + states->Count(archive::sect_empty_status) !=
      result.SectorsRead) {
    return "sectors read and states disagree";
  }
  if (states->Count(archive::sect_bad_status) != result.BadSectors) {
    return "bad sectors and states disagree";
  }
  if (result.Outcome == transfer::rescue_completed &&
      result.SectorsRead + result.BadSectors != result.Total) {
    return "a completed run whose counts do not add up";
  }
  for (uint16_t n = 1; n <= result.Total; ++n) {
    const size_t at = layout.SectorPlace(n);
    const Bytes sector(file.begin() + static_cast<std::ptrdiff_t>(at),
                       file.begin() + static_cast<std::ptrdiff_t>(at + layout.SectorLength(n)));
    const archive::sectStatus state = states->Get(n);
    const std::string which = "sector " + std::to_string(n);
    if (state == archive::sect_ok_status || state == archive::sect_empty_status) {
      const auto sent = drive.SentAnswers().find(n);
      if (sent == drive.SentAnswers().end()) return which + " is read but was never asked for";
      // The drive's frame, with a right checksum, inside one answer to a read of this sector.
      const Bytes data(sector.begin(),
                       sector.begin() + static_cast<std::ptrdiff_t>(layout.SectorLength(n)));
      if (!SentInOne(sent->second, data)) return which + " holds no frame the drive sent for it";
    } else if (!std::all_of(sector.begin(), sector.end(), [](uint8_t b) { return b == 0; })) {
      // A bad sector may hold what the drive sent with its error: its own frame, nothing else.
      const auto sent = drive.SentAnswers().find(n);
      if (state != archive::sect_bad_status || sent == drive.SentAnswers().end() ||
          !SentInOne(sent->second, sector)) {
        return which + " is not read but holds data";
      }
    }
  }
  return {};
}

}  // namespace

THostileRun RunHostile(const std::string& folder, uint32_t seed,
                       std::function<std::optional<uint8_t>()> entropy) {
  THostileRun run;
  std::string error;
  auto interface =
      sim::CreateVirtualInterface("pace=fast,drive=hostile,seed=" + std::to_string(seed), error);
  if (interface == nullptr) {
    run.Fault = error;
    return run;
  }
  if (entropy) interface->SetHostileEntropy(std::move(entropy));
  const std::string out = (std::filesystem::path(folder) / "disk.atr").string();
  std::error_code ignored;
  std::filesystem::remove(out, ignored);
  std::filesystem::remove(transfer::PartialPath(out), ignored);
  platform::THeadlessApplication app(-1, stderr);
  platform::TOptionDialogs dialogs({out, true}, stderr);
  const app::TPlatformScope scope(&app, &dialogs, nullptr, interface.get());
  {
    app::TSession session(app);
    if (session.Discover([](const std::string&, bool) {}) == app::discovery_found) {
      // The rescue procedure itself, on events that draw nothing.
      TRecordingView view(out);
      transfer::TRescueContext context = session.RescueContext(view, nullptr);
      const transfer::TRescueResult result = RescueInProcess(context, *session.Drive(1), out);
      run.Rescued = true;
      run.SectorsRead = result.SectorsRead;
      run.Fault = Check(result, session.States().get(), *interface->Hostile());
    }
  }
  run.Exchanges = interface->FramesTaken();
  return run;
}

}  // namespace testsupport
