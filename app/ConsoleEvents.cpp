// A transfer shown on the batch commands' console.
#include "app/ConsoleEvents.h"

#include "platform/Signals.h"

namespace app {

void TConsoleEvents::Print(const std::string& text, bool newLine) {
  for (const char c : text) {
    const auto plain = static_cast<uint8_t>(static_cast<uint8_t>(c) & 0x7F);
    if (plain >= 32) Pending.push_back(static_cast<char>(plain));
  }
  if (newLine) NewLine();
}

void TConsoleEvents::NewLine() {
  std::string line;
  line.swap(Pending);
  Console.Line(line);
}

void TConsoleEvents::CheckStop() {
  if (platform::StopRequested()) App.Terminate();
}

void TConsoleEvents::Attempt(const transfer::TProgress& progress) {
  CheckStop();
  const double elapsed = Console.Elapsed();
  const std::string counts = std::to_string(progress.N) + "/" + std::to_string(progress.Total);
  if (progress.Phase != transfer::phase_read) {
    const bool verifying = progress.Phase == transfer::phase_verify;
    Console.Show(progress.Done, progress.Total,
                 std::string(verifying ? "verify " : "write ") + counts +
                     (verifying ? "  differ " : "  failed ") + std::to_string(progress.Bad) + "  " +
                     Clock(elapsed));
    return;
  }
  std::string text =
      "sector " + counts + "  bad " + std::to_string(progress.Bad) + "  " + Clock(elapsed);
  if (progress.Pass > 1) {
    // A later pass reads only the bad sectors: its bar is of the disk, its time unknown.
    text.insert(
        0, "pass " + std::to_string(progress.Pass) + "/" + std::to_string(progress.Passes) + "  ");
  } else if (progress.Done > progress.KeptDone) {
    // Only the sectors read in this run took time, and only those still to read will.
    const int read = progress.Done - progress.KeptDone;
    const int toRead = progress.Total - progress.Done - (progress.Kept - progress.KeptDone);
    text += "  ~" + Clock(elapsed / read * toRead) + " left";
  }
  Console.Show(progress.Pass > 1 ? progress.N - 1 : progress.Done, progress.Total, text);
}

void TConsoleEvents::End(const transfer::TProgress& /*last*/) {
  CheckStop();
  Console.EndBar();
}

}  // namespace app
