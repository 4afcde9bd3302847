// Composition of the whole screen image (text on every cell, the overlay and the sector map
// shown) against a plain fill of the same 640 x 384 x 4 bytes, the floor any composition pays.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Canvas.h"
#include "ui/AtariPalette.h"
#include "ui/AtariScreen.h"
#include "ui/Config.h"
#include "ui/DiskMap.h"

namespace {

namespace fs = std::filesystem;

class TBenchConfig {
 public:
  TBenchConfig() {
    std::string pattern = (fs::temp_directory_path() / "pelmo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) Dir = pattern;
    Config = std::make_unique<ui::TConfig>((Dir / "pelmo.ini").string());
    Field = Config.get();
  }
  ~TBenchConfig() {
    Config.reset();
    std::error_code ignored;
    fs::remove_all(Dir, ignored);
  }
  ui::TConfigRef Ref() const { return &Field; }

 private:
  fs::path Dir;
  std::unique_ptr<ui::TConfig> Config;
  ui::TConfig* Field = nullptr;
};

// A screen as full as a rescue makes it: text on every cell, the overlay and the map shown.
struct TFullScreen {
  TFullScreen() {
    Screen.Clear();
    for (int i = 0; i < 960; ++i) Screen.ScreenBuffer[i] = static_cast<uint8_t>(i * 7);
    for (int i = 0; i < 960; ++i) Screen.OverlayBuffer[i] = static_cast<uint8_t>(i);
    Screen.OverlayWindow = {4, 1, 35, 8};
    Screen.OverlayShown = true;
    for (uint16_t n = 1; n <= 720; n += 3) Map.SetStatus(n, archive::sect_ok_status);
    Map.Visible = true;
    Screen.DiskMap = &Map;
  }
  TBenchConfig Config;
  ui::TAtariScreen Screen{nullptr, Config.Ref()};
  ui::TDiskMap Map{Config.Ref(), 18, 40};
};

void BM_ComposeFullScreen(benchmark::State& state) {
  TFullScreen full;
  ui::TAtariScreen& screen = full.Screen;
  for (auto _ : state) {
    screen.Compose();
    benchmark::DoNotOptimize(screen.Pixels());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 640 * 384 * 4);
}
BENCHMARK(BM_ComposeFullScreen);

// The same composition as the rescue pays for it: after the thread has slept through a command
// frame's time on the line (3.65 ms), with caches and clock no longer warm from the last one.
void BM_ComposeAfterSleep(benchmark::State& state) {
  TFullScreen full;
  ui::TAtariScreen& screen = full.Screen;
  for (auto _ : state) {
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::microseconds(3650));
    state.ResumeTiming();
    screen.Compose();
    benchmark::DoNotOptimize(screen.Pixels());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ComposeAfterSleep)->UseRealTime();

void BM_PlainFill(benchmark::State& state) {
  std::vector<uint32_t> pixels(640 * 384);
  uint32_t colour = ui::PaletteColor(148);
  for (auto _ : state) {
    std::fill(pixels.begin(), pixels.end(), colour);
    benchmark::DoNotOptimize(pixels.data());
    benchmark::ClobberMemory();
    colour ^= 1;  // a new value each time, so no fill is skipped
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 640 * 384 * 4);
}
BENCHMARK(BM_PlainFill);

// A canvas that only counts what it is given, so that the figure is the screen's own work.
class TNullCanvas final : public platform::TCanvas {
 public:
  void DrawImage(int /*x*/, int /*y*/, const uint32_t* pixels, int /*width*/,
                 int /*height*/) override {
    benchmark::DoNotOptimize(pixels);
    ++Draws;
  }
  int64_t Draws = 0;
};

// One timer tick in the drive menu: the drive's status line written again at row 23 (the same
// text every time) and the per-tick repaint. The tick composes only when the screen changed.
void BM_MenuTick(benchmark::State& state) {
  TBenchConfig config;
  ui::TAtariScreen screen(nullptr, config.Ref());
  screen.Clear();
  screen.Print("Press drive number to read data", true);
  screen.Print("or press ENTER to rescan", true);
  TNullCanvas canvas;
  for (auto _ : state) {
    screen.PrintAt("D1:SD u", 2, 23, true);
    screen.Render(canvas, false);
    benchmark::ClobberMemory();
  }
  state.counters["draws_per_tick"] =
      static_cast<double>(canvas.Draws) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_MenuTick);

}  // namespace
