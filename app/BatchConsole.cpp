#include "app/BatchConsole.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/System.h"

namespace app {

void Say(const std::string& text) {
  std::fprintf(stderr, "pelmo: %s\n", text.c_str());
  std::fflush(stderr);
}

std::string Clock(double seconds) {
  if (seconds < 0) seconds = 0;
  const long whole = std::lround(seconds);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
  }
  return text;
}

namespace {

// A terminal that can redraw its last line. TERM unset or "dumb" (an editor's shell buffer, a
// serial console) shows control sequences as they are: it gets the lines and no bar.
bool BarTerminal() {
  if (!platform::StdErrIsTerminal()) return false;
#if !defined(_WIN32)
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0' || std::string_view(term) == "dumb") return false;
#endif
  return true;
}

}  // namespace

TBatchConsole::TBatchConsole() : Terminal(BarTerminal()), Start(TClock::now()) {}

void TBatchConsole::Line(const std::string& line) {
  if (Quiet) return;
  if (BarShown) std::fputs("\r\033[K", stderr);
  std::fprintf(stderr, "%s\n", line.c_str());
  if (BarShown) std::fputs(Bar.c_str(), stderr);
  std::fflush(stderr);
}

double TBatchConsole::Elapsed() const {
  return std::chrono::duration<double>(TClock::now() - Start).count();
}

void TBatchConsole::Show(long at, long total, const std::string& text) {
  if (!Terminal || Quiet) return;
  const int width = platform::StdErrColumns();
  const int barWidth = width - static_cast<int>(text.size()) - 4;
  std::string bar;
  if (barWidth >= 10 && total > 0) {
    const int filled = static_cast<int>(static_cast<long>(barWidth) * at / total);
    bar = "[" + std::string(static_cast<size_t>(filled), '#') +
          std::string(static_cast<size_t>(barWidth - filled), '.') + "] ";
  }
  std::string line = bar + text;
  if (static_cast<int>(line.size()) >= width) line.resize(static_cast<size_t>(width - 1));
  Bar = "\r\033[K" + line;
  BarShown = true;
  std::fputs(Bar.c_str(), stderr);
  std::fflush(stderr);
}

void TBatchConsole::EndBar() {
  if (!BarShown) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  BarShown = false;
}

}  // namespace app
