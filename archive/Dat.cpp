#include "archive/Dat.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "platform/Files.h"
#include "platform/Xml.h"

namespace archive {
namespace {

constexpr size_t kMaxDatBytes = size_t{256} << 20;  // the largest lists are tens of MB
constexpr size_t kAtrHeader = 16;

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool IsHex(const std::string& text, size_t digits) {
  return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string At(int line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

// One digest attribute of a rom, checked: absent is fine, anything but hex of its length is not.
bool TakeDigest(const platform::TXmlElement& rom, const char* attribute, size_t digits,
                const char* name, std::string& out, std::string& error) {
  const std::string* value = rom.Attribute(attribute);
  if (value == nullptr || value->empty()) return true;
  if (!IsHex(*value, digits)) {
    error = At(rom.Line, std::string(attribute) + "=\"" + value->substr(0, 80) + "\" is no " +
                             name + " (" + std::to_string(digits) + " hexadecimal digits)");
    return false;
  }
  out = Lower(*value);
  return true;
}

bool ReadRom(const platform::TXmlElement& element, TDatRom& rom, std::string& error) {
  rom.Line = element.Line;
  const std::string* name = element.Attribute("name");
  if (name == nullptr || name->empty()) {
    error = At(element.Line, "a rom without a name");
    return false;
  }
  rom.Name = *name;
  if (const std::string* size = element.Attribute("size"); size != nullptr && !size->empty()) {
    const auto [end, ec] = std::from_chars(size->data(), size->data() + size->size(), rom.Size);
    if (ec != std::errc() || end != size->data() + size->size()) {
      error = At(element.Line, "size=\"" + size->substr(0, 80) + "\" is no number of bytes");
      return false;
    }
    rom.SizeKnown = true;
  }
  return TakeDigest(element, "crc", 8, "CRC32", rom.Crc32, error) &&
         TakeDigest(element, "md5", 32, "MD5", rom.Md5, error) &&
         TakeDigest(element, "sha1", 40, "SHA-1", rom.Sha1, error) &&
         TakeDigest(element, "sha256", 64, "SHA-256", rom.Sha256, error);
}

bool Matches(const TDatRom& rom, const platform::THashes& hashes, uint64_t bytes) {
  if (rom.Md5.empty() && rom.Sha1.empty() && rom.Sha256.empty()) return false;
  if (rom.SizeKnown && rom.Size != bytes) return false;
  const auto same = [](const std::string& given, const std::string& ours) {
    return given.empty() || given == ours;
  };
  return same(rom.Crc32, hashes.Crc32) && same(rom.Md5, hashes.Md5) &&
         same(rom.Sha1, hashes.Sha1) && same(rom.Sha256, hashes.Sha256);
}

}  // namespace

bool ReadDat(std::span<const uint8_t> text, TDat& dat, std::string& error) {
  platform::TXmlElement root;
  if (!platform::ParseXml(text, root, error)) return false;
  if (root.Name != "datafile") {
    error = At(root.Line, "no Logiqx DAT: its root element is <" + root.Name.substr(0, 40) +
                              ">, not <datafile>");
    return false;
  }
  TDat result;
  for (const platform::TXmlElement& child : root.Children) {
    if (child.Name == "header") {
      for (const platform::TXmlElement& field : child.Children) {
        if (field.Name == "name") result.Name = field.Text;
      }
      continue;
    }
    // Older lists call a game a machine; both hold roms.
    if (child.Name != "game" && child.Name != "machine") continue;
    TDatGame& game = result.Games.emplace_back();
    const std::string* name = child.Attribute("name");
    if (name == nullptr || name->empty()) {
      error = At(child.Line, "a " + child.Name + " without a name");
      return false;
    }
    game.Name = *name;
    for (const platform::TXmlElement& item : child.Children) {
      if (item.Name == "description") {
        game.Description = item.Text;
      } else if (item.Name == "rom" && !ReadRom(item, game.Roms.emplace_back(), error)) {
        return false;
      }
    }
  }
  dat = std::move(result);
  return true;
}

bool ReadDatFile(const std::string& path, TDat& dat, std::string& error) {
  std::vector<uint8_t> bytes;
  std::string why;
  const platform::TReadResult read = platform::ReadRegularFile(path, kMaxDatBytes, bytes, why);
  if (read != platform::read_ok) {
    error = path + ": " + (read == platform::read_missing && why.empty() ? "no such file" : why);
    return false;
  }
  if (!ReadDat(bytes, dat, why)) {
    error = path + ": " + why;
    return false;
  }
  if (dat.Name.empty()) dat.Name = platform::TextOf(platform::PathOf(path).stem());
  return true;
}

bool DatFilesIn(const std::string& folder, std::vector<std::string>& files, std::string& error) {
  return platform::FilesIn(folder, {".dat", ".xml"}, files, error);
}

TImageDigests DigestsOf(const TImageData& image) {
  TImageDigests digests;
  const std::span<const uint8_t> file(image.Bytes);
  const size_t header = image.Kind == image_atr ? std::min(kAtrHeader, file.size()) : 0;
  const std::span<const uint8_t> data = file.subspan(header);
  digests.File = platform::HashesOf(file);
  digests.Data = platform::HashesOf(data);
  digests.FileBytes = file.size();
  digests.DataBytes = data.size();
  return digests;
}

std::vector<TDatMatch> FindInDats(const std::vector<TDat>& dats, const TImageDigests& digests) {
  std::vector<TDatMatch> matches;
  for (const TDat& dat : dats) {
    for (const TDatGame& game : dat.Games) {
      for (const TDatRom& rom : game.Roms) {
        if (Matches(rom, digests.File, digests.FileBytes)) {
          matches.push_back({dat.Name, game.Name, rom.Name, false});
        } else if (Matches(rom, digests.Data, digests.DataBytes)) {
          matches.push_back({dat.Name, game.Name, rom.Name, true});
        }
      }
    }
  }
  return matches;
}

std::string MatchText(const TDatMatch& match) {
  return match.Game + " in " + match.Dat + " (" + match.Rom +
         (match.ByData ? ", by its sector data)" : ", by the file)");
}

}  // namespace archive
