#include "tests/support/PtyDrive.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "sio/Geometry.h"

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// A frame's bytes come within this of each other; a longer pause starts a new frame.
constexpr auto kQuietLine = std::chrono::milliseconds(20);

constexpr uint8_t kDriveId = 0x31;

void PutBigEndian(std::vector<uint8_t>& bytes, uint16_t value) {
  bytes.push_back(static_cast<uint8_t>(value >> 8));
  bytes.push_back(static_cast<uint8_t>(value & 0xFF));
}

}  // namespace

uint8_t SioChecksum(const uint8_t* bytes, size_t n) {
  unsigned sum = 0;
  for (size_t i = 0; i < n; ++i) {
    sum += bytes[i];
    if (sum > 255) sum -= 255;
  }
  return static_cast<uint8_t>(sum);
}

TPtyPair::TPtyPair() {
  MasterFd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (MasterFd < 0 || grantpt(MasterFd) != 0 || unlockpt(MasterFd) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  const char* name = ptsname(MasterFd);
  if (name == nullptr) throw std::runtime_error("no pseudo-terminal name");
  Slave = name;
  termios line{};
  if (tcgetattr(MasterFd, &line) == 0) {
    cfmakeraw(&line);
    tcsetattr(MasterFd, TCSANOW, &line);
  }
}

TPtyPair::~TPtyPair() { CloseMaster(); }

void TPtyPair::CloseMaster() {
  if (MasterFd >= 0) ::close(MasterFd);
  MasterFd = -1;
}

void TPtyPair::Send(const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (MasterFd >= 0 && sent < bytes.size()) {
    const ssize_t put = ::write(MasterFd, bytes.data() + sent, bytes.size() - sent);
    if (put > 0) {
      sent += static_cast<size_t>(put);
    } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
      return;
    }
  }
}

std::vector<uint8_t> TPtyPair::Receive(size_t max, int timeoutMs) {
  std::vector<uint8_t> bytes;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (MasterFd >= 0 && bytes.size() < max) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd poller{MasterFd, POLLIN, 0};
    if (::poll(&poller, 1, static_cast<int>(left)) <= 0) continue;
    if ((poller.revents & POLLIN) == 0) {
      // No slave open just now.
      usleep(1000);
      continue;
    }
    uint8_t chunk[512];
    const ssize_t got = ::read(MasterFd, chunk, std::min(sizeof chunk, max - bytes.size()));
    if (got > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  }
  return bytes;
}

size_t TTestImage::Place(uint16_t n) const {
  return sio::kAtrHeaderBytes + sio::DensityGeometry(Density).Offset(n);
}

std::vector<uint8_t> TTestImage::Sector(uint16_t n) const {
  const size_t length = sio::DensityGeometry(Density).SectorLength(n);
  const auto begin = File.begin() + static_cast<std::ptrdiff_t>(Place(n));
  return std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(length));
}

TTestImage MakeTestImage(const std::string& density, uint32_t seed) {
  TTestImage image;
  image.Density = density;
  const sio::TDiskGeometry geometry = sio::DensityGeometry(density);
  image.SectorCount = static_cast<uint16_t>(geometry.Total());
  image.SectorSize = geometry.SectorSize;
  const auto header = sio::AtrHeader(geometry.SectorSize, geometry.DataBytes());
  image.File.assign(header.begin(), header.end());
  image.File.resize(header.size() + geometry.DataBytes(), 0);
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 16; i < image.File.size(); ++i) {
    state = state * 1103515245u + 12345u;
    image.File[i] = static_cast<uint8_t>(state >> 16);
  }
  // A few empty sectors, as on every real disk.
  for (const uint16_t n : {uint16_t{2}, uint16_t{360}, image.SectorCount}) {
    const auto begin = image.File.begin() + static_cast<std::ptrdiff_t>(image.Place(n));
    std::fill_n(begin, image.Sector(n).size(), 0);
  }
  return image;
}

TPtyDrive::TPtyDrive(TTestImage image) : Image(std::move(image)) {
  Worker = std::thread([this] { Run(); });
}

TPtyDrive::~TPtyDrive() {
  Stopping = true;
  if (Worker.joinable()) Worker.join();
}

void TPtyDrive::Run() {
  std::vector<uint8_t> pending;
  auto lastByte = Clock::now();
  while (!Stopping && !Gone) {
    pollfd poller{Pty.Master(), POLLIN, 0};
    const int ready = ::poll(&poller, 1, 10);
    if (ready <= 0) continue;
    if ((poller.revents & POLLIN) == 0) {
      // The program has its side closed between two discoveries.
      usleep(2000);
      continue;
    }
    uint8_t chunk[256];
    const ssize_t got = ::read(Pty.Master(), chunk, sizeof chunk);
    if (got <= 0) continue;
    const auto now = Clock::now();
    if (now - lastByte > kQuietLine) pending.clear();
    lastByte = now;
    for (ssize_t i = 0; i < got && !Gone; ++i) {
      pending.push_back(chunk[i]);
      if (pending.size() < 5) continue;
      const uint8_t* frame = pending.data() + pending.size() - 5;
      if (frame[0] == kDriveId && SioChecksum(frame, 4) == frame[4]) {
        Answer(frame);
        pending.clear();
      }
    }
  }
}

void TPtyDrive::Reply(const std::vector<uint8_t>& bytes) { Pty.Send(bytes); }

void TPtyDrive::Answer(const uint8_t* frame) {
  ++Frames;
  const bool dd = Image.Density == "DD";
  const bool ed = Image.Density == "ED";
  std::vector<uint8_t> data;
  switch (frame[1]) {
    case 'S':
      data = {static_cast<uint8_t>(dd ? 0x20 : ed ? 0x80 : 0x00), 0xFF, 0xE0, 0x00};
      break;
    case 'N':
      data = {40, 1};
      PutBigEndian(data, ed ? 26 : 18);
      data.push_back(0);
      data.push_back(dd || ed ? 4 : 0);
      PutBigEndian(data, Image.SectorSize);
      data.insert(data.end(), {0xFF, 0, 0, 0});
      break;
    case 'R': {
      const uint16_t n = static_cast<uint16_t>(frame[2] | frame[3] << 8);
      if (n == 0 || n > Image.SectorCount) {
        Reply({'N'});
        return;
      }
      if (n == VanishSector) {
        Reply({'A'});
        Gone = true;
        Pty.CloseMaster();
        return;
      }
      data = Image.Sector(n);
      break;
    }
    default:
      Reply({'N'});
      return;
  }
  std::vector<uint8_t> answer;
  answer.reserve(data.size() + 3);
  answer.push_back('A');
  answer.push_back('C');
  answer.insert(answer.end(), data.begin(), data.end());
  answer.push_back(SioChecksum(data.data(), data.size()));
  Reply(answer);
}

}  // namespace testsupport
