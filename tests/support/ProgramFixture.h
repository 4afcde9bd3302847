#pragma once
// The real program run in a folder of its own, for end-to-end tests: its binary linked beside the
// build (its INI file lives beside it), started with arguments and stdin, waited for with a
// deadline; and the ATR images the tests feed its virtual drive, whose sectors say which they are.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sio/Geometry.h"
#include "tests/support/TempDir.h"

namespace testsupport {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Lines = std::vector<std::string>;

// ---- disks ----

enum TDensity : uint8_t { density_sd, density_ed, density_dd, density_qd };

inline sio::TDiskGeometry GeometryOf(TDensity density) {
  switch (density) {
    case density_ed:
      return sio::kEnhancedDensity;
    case density_dd:
      return sio::kDoubleDensity;
    case density_qd:
      return sio::kQuadDensity;
    case density_sd:
      break;
  }
  return sio::kSingleDensity;
}

inline uint16_t SectorLength(TDensity density, uint16_t n) {
  return GeometryOf(density).SectorLength(n);
}

inline size_t SectorPlace(TDensity density, uint16_t n) {
  return sio::kAtrHeaderBytes + GeometryOf(density).Offset(n);
}

// An ATR image whose sectors say which they are (never a zero byte), except the empty ones.
inline Bytes MakeAtr(TDensity density, const std::set<uint16_t>& empty = {}) {
  const sio::TDiskGeometry g = GeometryOf(density);
  const auto header = sio::AtrHeader(g.SectorSize, g.DataBytes());
  Bytes atr(header.size() + g.DataBytes(), 0);
  std::copy(header.begin(), header.end(), atr.begin());
  for (uint16_t n = 1; n <= g.Total(); ++n) {
    if (empty.count(n) != 0) continue;
    uint8_t* sector = atr.data() + SectorPlace(density, n);
    sector[0] = static_cast<uint8_t>(n & 0xFF) | 1;
    sector[1] = static_cast<uint8_t>(n >> 8) | 0x80;
    for (uint16_t i = 2; i < SectorLength(density, n); ++i) {
      sector[i] = static_cast<uint8_t>((n * 7 + i * 13) % 255 + 1);
    }
  }
  return atr;
}

// The same image with the given sectors zeroed: what a rescue writes when they stay bad.
inline Bytes Without(Bytes atr, TDensity density, const std::set<uint16_t>& missing) {
  for (uint16_t n : missing) {
    std::fill_n(atr.begin() + static_cast<std::ptrdiff_t>(SectorPlace(density, n)),
                SectorLength(density, n), 0);
  }
  return atr;
}

inline Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Lines SplitLines(const std::string& text) {
  Lines lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// ---- running the program ----

// How the program is started, beside its default files for stdin, stdout and stderr.
struct TChild {
  bool CloseOut = false;  // stdout and stderr closed
  int ErrPipe = -1;       // stderr is this pipe's write end
  int In = -1;            // stdin is this descriptor (a terminal's, say) in place of in.txt
  rlim_t FileSizeLimit = RLIM_INFINITY;
  std::vector<std::string> Env;  // NAME=VALUE entries in place of the inherited ones of NAME
  std::string Streams;           // before in.txt, out.txt, err.txt: two programs at once take two
};

struct TRun {
  int Status = -1;
  std::string Out;
  std::string Err;
  Lines ErrLines() const { return SplitLines(Err); }
};

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    Binary = Dir / "pelmo";
    std::error_code error;
    fs::create_hard_link(PELMO_BINARY, Binary, error);
    if (error) fs::copy_file(PELMO_BINARY, Binary);
  }

  fs::path File(const std::string& name) const { return Dir / name; }

  // Starts the program in Dir with input on stdin; stdout and stderr go to files.
  pid_t Start(const std::vector<std::string>& args, const std::string& input,
              const TChild& child = {}) {
    const std::string streams = child.Streams;
    WriteBytes(Dir / (streams + "in.txt"), Bytes(input.begin(), input.end()));
    // Made before the fork: the child only calls what is safe after it.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const bool replaced = std::any_of(child.Env.begin(), child.Env.end(), [&](const auto& mine) {
        return entry.starts_with(mine.substr(0, mine.find('=') + 1));
      });
      if (!replaced) env.emplace_back(entry);
    }
    env.insert(env.end(), child.Env.begin(), child.Env.end());
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string binary = Binary.string();
    std::vector<std::string> copies = args;
    std::vector<char*> argv = {binary.data()};
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string inPath = (Dir / (streams + "in.txt")).string();
    const std::string outPath = (Dir / (streams + "out.txt")).string();
    const std::string errPath = (Dir / (streams + "err.txt")).string();
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(Dir.Path().c_str()) != 0) ::_exit(126);
      const int in = ::open(inPath.c_str(), O_RDONLY);
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (in < 0 || out < 0 || err < 0) ::_exit(126);
      ::dup2(child.In >= 0 ? child.In : in, 0);
      ::dup2(out, 1);
      ::dup2(child.ErrPipe >= 0 ? child.ErrPipe : err, 2);
      if (child.CloseOut) {
        ::close(1);
        ::close(2);
      }
      if (child.FileSizeLimit != RLIM_INFINITY) {
        const rlimit limit{child.FileSizeLimit, child.FileSizeLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      }
      ::execve(binary.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    return pid;
  }

  TRun Wait(pid_t pid, const std::string& streams = "") {
    TRun run;
    const auto deadline = std::chrono::steady_clock::now() + Deadline;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        ADD_FAILURE() << "the program did not end in time";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.Out = ReadText(Dir / (streams + "out.txt"));
    run.Err = ReadText(Dir / (streams + "err.txt"));
    return run;
  }

  TRun Run(const std::vector<std::string>& args, const std::string& input = "",
           const TChild& child = {}) {
    return Wait(Start(args, input, child), child.Streams);
  }

  // The windowed program without a window: the menu's 1, the keys for the rescue, end of input.
  TRun Headless(const std::string& interface, const std::vector<std::string>& answers,
                const std::string& keys) {
    std::vector<std::string> args = {"--headless", "--interface", interface};
    args.insert(args.end(), answers.begin(), answers.end());
    return Run(args, keys);
  }

  TRun Batch(const std::string& interface, const std::vector<std::string>& more) {
    std::vector<std::string> args = {"rescue", "--interface", interface};
    args.insert(args.end(), more.begin(), more.end());
    return Run(args);
  }

  // The virtual drive on an image of ours.
  std::string Virtual(const fs::path& image, const std::string& more = "") const {
    std::string spec = "virtual:pace=fast,image=" + image.string();
    if (!more.empty()) spec += "," + more;
    return spec;
  }

  // Command frames the drive answered, by command code, from a trace= file.
  std::vector<char> FramesTaken(const fs::path& trace) const {
    std::vector<char> commands;
    for (const std::string& line : SplitLines(ReadText(trace))) {
      const auto at = line.find(" frame-taken 31 ");
      if (at == std::string::npos) continue;
      commands.push_back(static_cast<char>(std::stoi(line.substr(at + 16, 2), nullptr, 16)));
    }
    return commands;
  }

  // Beside the build, so that the program can be linked in: its INI file lives beside it.
  testsupport::TTempDir Dir{"rescue-test", PELMO_BUILD_DIR};
  std::chrono::seconds Deadline{120};  // how long a run may take before it is killed
  fs::path Binary;
};

}  // namespace testsupport
