#include "dos/Disk.h"

#include <algorithm>

namespace dos {

TDisk::TDisk(const archive::TImageData& image, const std::vector<THealth>& health)
    : Image(image), Healths(health), Count(image.Counted), Owners(image.Counted + 1U, kNobody) {}

std::span<const uint8_t> TDisk::Sector(uint32_t n) const {
  if (n == 0 || n > Count || n > 65535) return {};
  return Image.Sector(static_cast<uint16_t>(n));
}

THealth TDisk::Health(uint32_t n) const {
  if (n == 0 || n > Healths.size()) return health_good;
  return Healths[n - 1];
}

int32_t TDisk::Owner(uint32_t n) const { return n <= Count ? Owners[n] : kNobody; }

void TDisk::OwnForDos(uint32_t n, TVolume& volume, const std::string& what) {
  if (n == 0 || n > Count || Owners[n] != kNobody) return;
  Owners[n] = kTheDos;
  volume.DosSectors.push_back(static_cast<uint16_t>(n));
  if (Health(n) != health_good) {
    volume.Problems.push_back(
        what + " (sector " + std::to_string(n) + ") is a bad sector" +
        (Health(n) == health_bad_kept ? ", read as the drive sent it" : ": it could not be read"));
  }
}

TClaim TDisk::Claim(uint32_t n, int32_t owner, TVolume& volume, const char* what,
                    std::span<const uint8_t>& bytes) {
  TEntry& entry = volume.Entries[static_cast<size_t>(owner)];
  const std::string sector = std::to_string(n);
  if (n == 0 || n > Count) {
    entry.Problems.push_back(std::string(what) + " to sector " + sector + ", past the disk's " +
                             std::to_string(Count) + " sectors");
    return claim_refused;
  }
  if (Owners[n] == owner) {
    entry.Problems.push_back("its chain comes back to sector " + sector);
    return claim_refused;
  }
  if (Owners[n] == kTheDos) {
    entry.Problems.push_back(std::string(what) + " to sector " + sector + ", one of the DOS's own");
    return claim_refused;
  }
  if (Owners[n] != kNobody) {
    entry.Problems.push_back("sector " + sector + " belongs to " +
                             volume.Entries[static_cast<size_t>(Owners[n])].Path + " too");
    return claim_refused;
  }
  bytes = Sector(n);
  if (bytes.empty()) {
    entry.Problems.push_back("sector " + sector + " is not in the image");
    return claim_refused;
  }
  Owners[n] = owner;
  entry.Held.push_back(static_cast<uint16_t>(n));
  const THealth health = Health(n);
  if (health == health_good) return claim_ok;
  entry.Bad.push_back(static_cast<uint16_t>(n));
  if (health == health_bad_kept) return claim_ok;
  entry.BadBytesKept = false;
  return claim_lost;
}

uint16_t Word(std::span<const uint8_t> bytes, size_t at) {
  if (at + 1 >= bytes.size()) return 0;
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

std::string NameText(std::span<const uint8_t> name, std::span<const uint8_t> ext) {
  const auto text = [](std::span<const uint8_t> part) {
    std::string out;
    for (const uint8_t c : part) out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  const std::string base = text(name);
  const std::string extension = text(ext);
  return extension.empty() ? base : base + "." + extension;
}

std::string TEntry::Damage() const {
  std::string text;
  if (!Bad.empty()) {
    std::vector<uint16_t> sorted = Bad;
    std::sort(sorted.begin(), sorted.end());
    text = (sorted.size() == 1 ? "bad sector " : "bad sectors ") + archive::SectorList(sorted) +
           (BadBytesKept ? " (the drive's bytes kept)" : " (not read)");
  }
  for (const std::string& problem : Problems) text += (text.empty() ? "" : "; ") + problem;
  return text;
}

}  // namespace dos
