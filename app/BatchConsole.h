#pragma once
// The batch commands' console: "pelmo: " lines on stderr, the screen's lines as they come, and on
// a terminal that can redraw a line, a progress bar kept on the last line under them.
// Trap: a line written while the bar shows takes the bar's place and the bar is drawn again
// under it; end the bar before anything else writes to stderr.
#include <chrono>
#include <string>

namespace app {

// One "pelmo: TEXT" line on stderr.
void Say(const std::string& text);
// Seconds as "1:05" or "1:02:03".
std::string Clock(double seconds);

class TBatchConsole {
 public:
  TBatchConsole();

  // A line of the screen, above the bar; none when quiet.
  void Line(const std::string& line);
  // Quiet: neither the screen's lines nor the bar, only what Say writes.
  void SetQuiet(bool quiet) { Quiet = quiet; }
  // The bar at at of total, with text beside it; only on a terminal.
  void Show(long at, long total, const std::string& text);
  void EndBar();
  // Seconds since the console was made or last restarted.
  double Elapsed() const;
  // The clock starts again (the next disk of a series).
  void Restart() { Start = TClock::now(); }

 private:
  using TClock = std::chrono::steady_clock;

  const bool Terminal;
  TClock::time_point Start;
  bool Quiet = false;
  bool BarShown = false;
  std::string Bar;
};

}  // namespace app
