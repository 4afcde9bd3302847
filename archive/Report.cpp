#include "archive/Report.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "platform/Files.h"
#include "platform/Hash.h"

namespace archive {
namespace {

struct TStateName {
  sectStatus State;
  const char* Name;
};

// The final states a report names, in the order its state lines come.
constexpr TStateName kStateNames[] = {{sect_ok_status, "good"},
                                      {sect_empty_status, "empty"},
                                      {sect_bad_status, "bad"},
                                      {sect_not_initialized_status, "not read"}};

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string text;
  char pair[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(pair, sizeof pair, i == 0 ? "%02X" : " %02X", bytes[i]);
    text += pair;
  }
  return text;
}

// Whether text is UTF-8 as JSON needs it: no stray continuation byte, no overlong form, no
// surrogate, nothing past U+10FFFF.
bool IsUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<uint8_t>(text[i]);
    size_t more = 0;
    uint32_t code = 0;
    uint32_t least = 0;
    if (byte < 0x80) {
      ++i;
      continue;
    }
    if ((byte & 0xE0) == 0xC0) {
      more = 1, code = byte & 0x1Fu, least = 0x80;
    } else if ((byte & 0xF0) == 0xE0) {
      more = 2, code = byte & 0x0Fu, least = 0x800;
    } else if ((byte & 0xF8) == 0xF0) {
      more = 3, code = byte & 0x07u, least = 0x10000;
    } else {
      return false;
    }
    if (i + more >= text.size()) return false;
    for (size_t k = 1; k <= more; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3Fu);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += more + 1;
  }
  return true;
}

// A text for JSON beside its raw bytes in hex when it is not UTF-8 (the dump writes U+FFFD for
// the bytes it cannot take).
void PutText(nlohmann::ordered_json& json, const std::string& key, const std::string& text) {
  json[key] = text;
  if (!IsUtf8(text)) {
    json[key + "_hex"] = Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
}

std::string Field(const std::string& name, const std::string& value) {
  std::string line = name + ":";
  line.resize(15, ' ');
  return line + value + "\n";
}

// A state's name as a JSON key or value: one word.
std::string JsonName(const char* name) {
  std::string text = name;
  for (char& c : text) c = c == ' ' ? '_' : c;
  return text;
}

// Bytes as numbers, beside the hex text that the same field has as "..._hex".
nlohmann::ordered_json ByteArray(const uint8_t* bytes, size_t n) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (size_t i = 0; i < n; ++i) array.push_back(bytes[i]);
  return array;
}

// The runs of sectors in a state as objects {first, last}.
nlohmann::ordered_json RangesJson(const std::vector<sectStatus>& states, sectStatus wanted) {
  nlohmann::ordered_json ranges = nlohmann::ordered_json::array();
  size_t n = 0;
  while (n < states.size()) {
    if (states[n] != wanted) {
      ++n;
      continue;
    }
    const size_t first = n;
    while (n + 1 < states.size() && states[n + 1] == wanted) ++n;
    ranges.push_back({{"first", first + 1}, {"last", n + 1}});
    ++n;
  }
  return ranges;
}

// A line of the text report folded at kReportColumns: after a "; " outside parentheses (between
// two reads) where it can be, else after a space; each further line indented.
constexpr size_t kReportColumns = 100;
std::string Folded(const std::string& line) {
  constexpr std::string_view kIndent = "    ";
  std::string text;
  std::string rest = line;
  int depth = 0;  // of the parentheses open where rest begins
  for (bool first = true;; first = false) {
    const size_t width = kReportColumns - (first ? 0 : kIndent.size());
    if (!first) text += kIndent;
    if (rest.size() <= width) return text + rest + "\n";
    size_t between = 0;  // the space of the last "; " outside parentheses that fits
    size_t space = 0;
    int betweenDepth = depth;
    int spaceDepth = depth;
    int open = depth;
    // A space at width itself ends a line of width characters.
    for (size_t i = 0; i <= width; ++i) {
      open += rest[i] == '(' ? 1 : rest[i] == ')' ? -1 : 0;
      if (rest[i] != ' ' || i == 0) continue;
      space = i;
      spaceDepth = open;
      if (rest[i - 1] == ';' && open == 0) {
        between = i;
        betweenDepth = open;
      }
    }
    size_t cut = width;
    size_t skip = 0;
    if (between != 0) {
      cut = between;
      skip = 1;
      depth = betweenDepth;
    } else if (space != 0) {
      cut = space;
      skip = 1;
      depth = spaceDepth;
    } else {
      depth = open;
    }
    text += rest.substr(0, cut) + "\n";
    rest = rest.substr(cut + skip);
  }
}

const char* StateName(sectStatus state) {
  for (const TStateName& entry : kStateNames) {
    if (entry.State == state) return entry.Name;
  }
  return "bad";
}

std::string FormatText(const TRescueReport& report) {
  const uint32_t total =
      static_cast<uint32_t>(report.Tracks) * report.SectorsPerTrack * report.Sides;
  return std::to_string(report.Tracks) + " tracks, " + std::to_string(report.Sides) +
         (report.Sides == 1 ? " side, " : " sides, ") + std::to_string(report.SectorsPerTrack) +
         " sectors per track, " + std::to_string(report.BytesPerSector) + " bytes per sector (" +
         std::to_string(total) + " sectors)" + (report.GeometryForced ? ", forced" : "");
}

// What a record says beyond its reads: the drive's bytes kept, a weak sector.
std::string RecordText(const TSectorRecord& record) {
  std::string text;
  if (record.BytesKept) text += ", the drive's bytes kept (CRC error)";
  if (record.Contents > 1) text += ", weak: " + std::to_string(record.Contents) + " contents";
  return text;
}

std::string CountsText(const TRescueReport& report) {
  return std::to_string(report.States.size()) + ": " +
         std::to_string(report.Count(sect_ok_status)) + " good, " +
         std::to_string(report.Count(sect_empty_status)) + " empty, " +
         std::to_string(report.Count(sect_bad_status)) + " bad, " +
         std::to_string(report.Count(sect_not_initialized_status)) + " not read";
}

std::string FailedText(const TFailedRead& read) {
  std::string text = "pass " + std::to_string(read.Pass) + ": " + read.Answer;
  if (read.HighSpeed) text += " at high speed";
  if (read.StatusRead) {
    text += ", status " + Hex(read.Status.data(), read.Status.size()) + " (" +
            DecodeStatus(read.Status) + ")";
  }
  return text;
}

// The four digests as lines: "CRC32:", "MD5:", "SHA-1:", "SHA-256:", after prefix.
std::string HashesText(const std::string& prefix, const platform::THashes& hashes) {
  return Field(prefix + "CRC32", hashes.Crc32) + Field(prefix + "MD5", hashes.Md5) +
         Field(prefix + "SHA-1", hashes.Sha1) + Field(prefix + "SHA-256", hashes.Sha256);
}

nlohmann::ordered_json HashesJson(const platform::THashes& hashes) {
  return {{"crc32", hashes.Crc32},
          {"md5", hashes.Md5},
          {"sha1", hashes.Sha1},
          {"sha256", hashes.Sha256}};
}

nlohmann::ordered_json ContentsJson(const TDiskContents& contents) {
  nlohmann::ordered_json json;
  json["dos"] =
      contents.Dos.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(contents.Dos);
  if (contents.Dos.empty()) {
    json["not_dos"] = contents.NotDos;
    return json;
  }
  json["free_sectors"] = contents.FreeKnown ? nlohmann::ordered_json(contents.FreeSectors)
                                            : nlohmann::ordered_json(nullptr);
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const TContentsEntry& entry : contents.Entries) {
    nlohmann::ordered_json one;
    PutText(one, "path", entry.Path);
    entries.push_back(one);
    entries.back().update(
        nlohmann::ordered_json{{"directory", entry.Directory},
                               {"bytes", entry.Bytes},
                               {"sha1", entry.Directory ? nlohmann::ordered_json(nullptr)
                                                        : nlohmann::ordered_json(entry.Sha1)},
                               {"sectors", entry.Sectors},
                               {"state", entry.Damaged() ? "damaged" : "intact"},
                               {"bad_sectors", entry.BadSectors},
                               {"damage", entry.Damage}});
  }
  json["entries"] = std::move(entries);
  json["bad_in_dos"] = contents.BadInDos;
  json["bad_elsewhere"] = contents.BadElsewhere;
  json["problems"] = contents.Problems;
  return json;
}

bool Number(const std::string& text, uint32_t& value) {
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return true;
}

std::string SecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

std::string IdentityText(const std::vector<TIdentitySector>& identity) {
  std::string text;
  for (const TIdentitySector& sector : identity) {
    text += (text.empty() ? "" : ", ") + std::to_string(sector.Sector) + " " + sector.Hash;
  }
  return text;
}

// Every sitting of the reading, this one last.
std::vector<TSitting> Sittings(const TRescueReport& report) {
  std::vector<TSitting> sittings = report.Earlier;
  sittings.push_back({report.StartedUtc, report.DurationSeconds});
  return sittings;
}

std::string SittingsText(const std::vector<TSitting>& sittings) {
  std::string text;
  for (const TSitting& sitting : sittings) {
    text += (text.empty() ? "" : ", ") + sitting.StartedUtc + " " + SecondsText(sitting.Seconds);
  }
  return text;
}

bool IsHex(const std::string& text, size_t digits) {
  return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A time as the report writes it: "2027-01-04T10:46:50Z".
bool IsUtcTime(const std::string& text) {
  static constexpr char kShape[] = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != sizeof kShape - 1) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool digit = text[i] >= '0' && text[i] <= '9';
    if (kShape[i] == 'd' ? !digit : text[i] != kShape[i]) return false;
  }
  return true;
}

// "12.3 s": seconds of a sitting.
bool ReadSeconds(const std::string& text, double& seconds) {
  if (text.size() < 3 || text.size() > 16 || text.compare(text.size() - 2, 2, " s") != 0) {
    return false;
  }
  const std::string number = text.substr(0, text.size() - 2);
  if (!std::all_of(number.begin(), number.end(),
                   [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
    return false;
  }
  char* end = nullptr;
  seconds = std::strtod(number.c_str(), &end);
  return end == number.c_str() + number.size();
}

// "2027-01-04T10:46:50Z 12.3 s, 2027-01-04T11:02:10Z 40.0 s".
bool ReadSittings(const std::string& text, std::vector<TSitting>& sittings) {
  sittings.clear();
  std::istringstream parts(text);
  std::string part;
  while (std::getline(parts, part, ',')) {
    if (!part.empty() && part.front() == ' ') part.erase(0, 1);
    const size_t space = part.find(' ');
    TSitting sitting;
    if (space == std::string::npos) return false;
    sitting.StartedUtc = part.substr(0, space);
    if (!IsUtcTime(sitting.StartedUtc) || !ReadSeconds(part.substr(space + 1), sitting.Seconds)) {
      return false;
    }
    sittings.push_back(sitting);
  }
  return !sittings.empty() && sittings.size() <= 1000;
}

// "1 0123456789abcdef, 2 ...".
bool ReadIdentity(const std::string& text, std::vector<TIdentitySector>& identity) {
  identity.clear();
  std::istringstream parts(text);
  std::string part;
  while (std::getline(parts, part, ',')) {
    if (!part.empty() && part.front() == ' ') part.erase(0, 1);
    const size_t space = part.find(' ');
    uint32_t n = 0;
    if (space == std::string::npos || !Number(part.substr(0, space), n) || n == 0 || n > 65535 ||
        !IsHex(part.substr(space + 1), 16)) {
      return false;
    }
    identity.push_back({static_cast<uint16_t>(n), Lower(part.substr(space + 1))});
  }
  return !identity.empty() && identity.size() <= std::size(kIdentitySectors);
}

// "01 02 ... 0C": the twelve bytes of a PERCOM block.
bool ReadPercom(const std::string& text, std::array<uint8_t, 12>& percom) {
  if (text.size() != percom.size() * 3 - 1) return false;
  for (size_t i = 0; i < percom.size(); ++i) {
    const std::string pair = text.substr(i * 3, 2);
    if (!IsHex(pair, 2) || (i + 1 < percom.size() && text[i * 3 + 2] != ' ')) return false;
    percom[i] = static_cast<uint8_t>(std::stoul(pair, nullptr, 16));
  }
  return true;
}

}  // namespace

std::string IdentityHash(const uint8_t* bytes, size_t n) {
  return Lower(platform::Sha256Hex(std::span<const uint8_t>(bytes, n)).substr(0, 16));
}

uint16_t TRescueReport::Count(sectStatus state) const {
  uint16_t n = 0;
  for (const sectStatus s : States) n += s == state ? 1 : 0;
  return n;
}

uint16_t TRescueReport::BytesKept() const {
  uint16_t n = 0;
  for (size_t i = 0; i < Records.size() && i < States.size(); ++i) {
    n += Records[i].BytesKept && States[i] == sect_bad_status ? 1 : 0;
  }
  return n;
}

uint8_t ControllerErrors(const std::array<uint8_t, 4>& status) {
  return static_cast<uint8_t>(~status[1] &
                              (kFdcLostData | kFdcCrcError | kFdcNotFound | kFdcRecordType));
}

std::string DecodeStatus(const std::array<uint8_t, 4>& status) {
  struct TBit {
    uint8_t Mask;
    const char* Name;
  };
  static constexpr TBit kFlags[] = {
      {0x01, "invalid command frame"}, {0x02, "invalid data frame"}, {0x04, "operation failed"},
      {0x08, "write protected"},       {0x10, "motor on"},           {0x20, "double density"},
      {0x80, "enhanced density"}};
  // The second byte is the 1050's floppy controller status, inverted: a 0 bit is the condition.
  static constexpr TBit kFdc[] = {{0x80, "not ready"},      {0x40, "write protect"},
                                  {0x20, "deleted record"}, {0x10, "record not found"},
                                  {0x08, "CRC error"},      {0x04, "lost data"}};
  std::string text;
  for (const TBit& bit : kFlags) {
    if ((status[0] & bit.Mask) == 0) continue;
    text += text.empty() ? "" : ", ";
    text += bit.Name;
  }
  std::string controller;
  for (const TBit& bit : kFdc) {
    if ((status[1] & bit.Mask) != 0) continue;
    controller += controller.empty() ? "" : ", ";
    controller += bit.Name;
  }
  if (text.empty()) text = "no flags";
  return text + "; FDC: " + (controller.empty() ? "no error" : controller);
}

std::string SectorRanges(const std::vector<sectStatus>& states, sectStatus wanted) {
  std::string text;
  size_t n = 0;
  while (n < states.size()) {
    if (states[n] != wanted) {
      ++n;
      continue;
    }
    const size_t first = n;
    while (n + 1 < states.size() && states[n + 1] == wanted) ++n;
    text += text.empty() ? "" : ",";
    text += std::to_string(first + 1);
    if (n > first) text += "-" + std::to_string(n + 1);
    ++n;
  }
  return text.empty() ? "-" : text;
}

std::string BesideImage(const std::string& image, const std::string& extension) {
  std::filesystem::path path = platform::PathOf(image);
  path.replace_extension(extension);
  return platform::TextOf(path);
}

namespace {

// "1-4,6" for the sectors (from 1) whose item is wanted; "-" when none.
template <typename T>
std::string RangesWhere(const std::vector<T>& items, const T& wanted) {
  std::vector<sectStatus> marks(items.size(), sect_not_initialized_status);
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i] == wanted) marks[i] = sect_ok_status;
  }
  return SectorRanges(marks, sect_ok_status);
}

// The sources of a merged image's sectors in the order they first come, each once.
std::vector<std::string> SourceNames(const TRescueReport& report) {
  std::vector<std::string> names;
  for (const std::string& source : report.Sources) {
    if (std::find(names.begin(), names.end(), source) == names.end()) names.push_back(source);
  }
  return names;
}

std::string MergeText(const TRescueReport& report) {
  std::string text = "\nWhere each sector came from:\n";
  for (const std::string& source : SourceNames(report)) {
    text += (source.empty() ? std::string("no read") : source) + ": " +
            RangesWhere(report.Sources, source) + "\n";
  }
  text += "\nConflicts (good in two reads, different bytes; the first kept):\n";
  for (const std::string& line : report.Conflicts) text += line + "\n";
  if (report.Conflicts.empty()) text += "none\n";
  return text;
}

std::string MergedFromText(const TRescueReport& report) {
  std::string text;
  for (const std::string& read : report.MergedFrom) text += (text.empty() ? "" : ", ") + read;
  return text;
}

// The sectors good or empty that more passes asked for: recovered on a later pass than the
// first, marked good.
std::vector<sectStatus> RecoveredMarks(const TRescueReport& report) {
  std::vector<sectStatus> marks(report.States.size(), sect_not_initialized_status);
  for (size_t i = 0; i < marks.size() && i < report.Records.size(); ++i) {
    const bool read = report.States[i] == sect_ok_status || report.States[i] == sect_empty_status;
    if (read && report.Records[i].Attempts >= 2) marks[i] = sect_ok_status;
  }
  return marks;
}

std::string StatesText(const TRescueReport& report) {
  std::string text = "\nStates:\n";
  for (const TStateName& entry : kStateNames) {
    text += std::string(entry.Name) + ": " + SectorRanges(report.States, entry.State) + "\n";
  }
  return text;
}

// A merged image's report: no drive, no reads of its own; where each sector came from instead.
std::string MergedReportText(const TRescueReport& report, std::string text) {
  text += Field("Merged from", MergedFromText(report));
  text += Field("Format", FormatText(report));
  text += Field("Sectors", CountsText(report));
  text += Field("Image", report.Image);
  text += HashesText("", report.Hashes);
  text += Field("Data", std::to_string(report.DataBytes) + " bytes (the sectors, no header)");
  text += HashesText("Data ", report.DataHashes);
  text += Field("Ending", report.Ending);
  text += ContentsText(report.Contents);
  text += MergeText(report);
  return text + StatesText(report);
}

}  // namespace

namespace {

std::string PercentOfTurn(double fraction) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%%", fraction * 100);
  return text;
}

}  // namespace

std::string AtxTrackLine(const TAtxTrackSummary& track) {
  char figures[96];
  std::snprintf(figures, sizeof figures, "%.2f s, %.1f turns of %.1f ms", track.Seconds,
                track.Turn > 0 ? track.Seconds / track.Turn : 0.0, track.Turn * 1000);
  std::string line =
      "track " + std::to_string(track.Track) + ": " + std::to_string(track.Headers) + " headers, " +
      (track.FromPartial ? std::string("as the partial image held it")
                         : std::to_string(track.Reads) + " reads, " + figures + ", fit " +
                               PercentOfTurn(track.FitError) + " of a turn");
  std::string odd;
  const auto add = [&odd](const std::string& what) { odd += (odd.empty() ? "" : ", ") + what; };
  for (const auto& [n, copies] : track.Duplicated) {
    add("sector " + std::to_string(n) + " " + std::to_string(copies) + " copies");
  }
  for (const auto& [n, from] : track.Weak) {
    add("sector " + std::to_string(n) + " weak from byte " + std::to_string(from));
  }
  for (const uint8_t n : track.CrcErrors) add("sector " + std::to_string(n) + " CRC error");
  for (const uint8_t n : track.Missing) add("sector " + std::to_string(n) + " missing");
  for (const uint8_t n : track.Unread) add("sector " + std::to_string(n) + " not read");
  if (track.TurnsSpent) add("cut short by --atx-turns");
  return line + (odd.empty() ? "" : "; " + odd);
}

namespace {

std::string AtxTracksText(const TRescueReport& report) {
  if (report.AtxTracks.empty()) return {};
  std::string text = "\nTracks (ATX):\n";
  for (const TAtxTrackSummary& track : report.AtxTracks) text += Folded(AtxTrackLine(track));
  return text;
}

nlohmann::ordered_json AtxTracksJson(const TRescueReport& report) {
  nlohmann::ordered_json tracks = nlohmann::ordered_json::array();
  for (const TAtxTrackSummary& track : report.AtxTracks) {
    nlohmann::ordered_json duplicated = nlohmann::ordered_json::array();
    for (const auto& [n, copies] : track.Duplicated) {
      duplicated.push_back({{"sector", n}, {"copies", copies}});
    }
    nlohmann::ordered_json weak = nlohmann::ordered_json::array();
    for (const auto& [n, from] : track.Weak) weak.push_back({{"sector", n}, {"from_byte", from}});
    tracks.push_back({{"track", track.Track},
                      {"headers", track.Headers},
                      {"reads", track.Reads},
                      {"seconds", track.Seconds},
                      {"turn_seconds", track.Turn},
                      {"fit_error_of_a_turn", track.FitError},
                      {"cut_short", track.TurnsSpent},
                      {"from_partial", track.FromPartial},
                      {"duplicated", duplicated},
                      {"weak", weak},
                      {"crc_errors", track.CrcErrors},
                      {"missing", track.Missing},
                      {"not_read", track.Unread}});
  }
  return tracks;
}

}  // namespace

std::string ReportText(const TRescueReport& report) {
  std::string text = "Pelmo rescue report\n\n";
  text += Field("Program", report.Program);
  text += Field("Started", report.StartedUtc);
  if (!report.MergedFrom.empty()) return MergedReportText(report, text);
  text += Field("Interface", report.Interface + (report.Serial.empty() ? "" : " " + report.Serial));
  if (!report.Drive.empty()) text += Field("Drive", report.Drive);
  text += Field("Status", Hex(report.Status.data(), report.Status.size()) + " (" +
                              DecodeStatus(report.Status) + ")");
  text +=
      Field("PERCOM", report.PercomAnswered ? Hex(report.Percom.data(), report.Percom.size())
                                            : std::string("none (the format follows the status)"));
  if (!report.Identity.empty()) text += Field("Identity", IdentityText(report.Identity));
  text += Field("Format", FormatText(report));
  text += Field("Speed",
                report.Speed + (report.AtStandard == 0 ? ""
                                                       : ", " + std::to_string(report.AtStandard) +
                                                             " sectors at standard speed"));
  text += Field("Passes", std::to_string(report.Passes));
  text += Field("Sectors", CountsText(report));
  text += Field("Duration", SecondsText(report.DurationSeconds));
  if (!report.ResumedFrom.empty()) {
    text += Field("Resumed", "from " + report.ResumedFrom);
    text += Field("Sittings", SittingsText(Sittings(report)));
  }
  text += Field("Image", report.Image);
  text += HashesText("", report.Hashes);
  text += Field("Data", std::to_string(report.DataBytes) + " bytes (the sectors, no header)");
  text += HashesText("Data ", report.DataHashes);
  text += Field("Ending", report.Ending);
  text += ContentsText(report.Contents);

  text += "\nSectors not good at their first read:\n";
  bool any = false;
  for (size_t i = 0; i < report.Records.size(); ++i) {
    const TSectorRecord& record = report.Records[i];
    if (record.Failed.empty()) continue;
    any = true;
    const sectStatus state = i < report.States.size() ? report.States[i] : sect_bad_status;
    std::string line =
        "sector " + std::to_string(i + 1) + ": " + std::to_string(record.Attempts) +
        (record.Attempts == 1 ? " attempt (" : " attempts (") + std::to_string(record.Reads) +
        (record.Reads == 1 ? " read), " : " reads), ") + StateName(state) + RecordText(record);
    for (const TFailedRead& read : record.Failed) line += "; " + FailedText(read);
    text += Folded(line);
  }
  if (!any) text += "none\n";
  const std::vector<sectStatus> recovered = RecoveredMarks(report);
  if (std::find(recovered.begin(), recovered.end(), sect_ok_status) != recovered.end()) {
    text += "\nRecovered on a later pass: " + SectorRanges(recovered, sect_ok_status) + "\n";
  }
  text += AtxTracksText(report);

  return text + StatesText(report);
}

namespace {

nlohmann::ordered_json FormatJson(const TRescueReport& report) {
  return {{"tracks", report.Tracks},
          {"sides", report.Sides},
          {"sectors_per_track", report.SectorsPerTrack},
          {"bytes_per_sector", report.BytesPerSector},
          {"sectors", report.States.size()},
          {"forced", report.GeometryForced}};
}

nlohmann::ordered_json CountsJson(const TRescueReport& report) {
  return {{"good", report.Count(sect_ok_status)},
          {"empty", report.Count(sect_empty_status)},
          {"bad", report.Count(sect_bad_status)},
          {"bad_with_drive_bytes", report.BytesKept()},
          {"not_read", report.Count(sect_not_initialized_status)}};
}

// Null for a rescue of one sitting; where it resumed from and every sitting otherwise.
nlohmann::ordered_json ResumedJson(const TRescueReport& report) {
  if (report.ResumedFrom.empty()) return nullptr;
  nlohmann::ordered_json sittings = nlohmann::ordered_json::array();
  for (const TSitting& sitting : Sittings(report)) {
    sittings.push_back({{"started", sitting.StartedUtc}, {"seconds", sitting.Seconds}});
  }
  return {{"from", report.ResumedFrom}, {"sittings", std::move(sittings)}};
}

nlohmann::ordered_json IdentityJson(const TRescueReport& report) {
  nlohmann::ordered_json identity = nlohmann::ordered_json::array();
  for (const TIdentitySector& sector : report.Identity) {
    identity.push_back({{"sector", sector.Sector}, {"sha256_start", sector.Hash}});
  }
  return identity;
}

nlohmann::ordered_json FailedReadJson(const TFailedRead& read) {
  nlohmann::ordered_json entry = {
      {"pass", read.Pass}, {"answer", read.Answer}, {"high_speed", read.HighSpeed}};
  if (read.StatusRead) {
    entry["status"] = ByteArray(read.Status.data(), read.Status.size());
    entry["status_hex"] = Hex(read.Status.data(), read.Status.size());
    entry["status_decoded"] = DecodeStatus(read.Status);
  }
  return entry;
}

// Every sector that failed a read before its state was settled, with each failed read.
nlohmann::ordered_json SectorsNotGoodJson(const TRescueReport& report) {
  nlohmann::ordered_json sectors = nlohmann::ordered_json::array();
  for (size_t i = 0; i < report.Records.size(); ++i) {
    const TSectorRecord& record = report.Records[i];
    if (record.Failed.empty()) continue;
    nlohmann::ordered_json failed = nlohmann::ordered_json::array();
    for (const TFailedRead& read : record.Failed) failed.push_back(FailedReadJson(read));
    const sectStatus state = i < report.States.size() ? report.States[i] : sect_bad_status;
    sectors.push_back({{"sector", i + 1},
                       {"attempts", record.Attempts},
                       {"reads", record.Reads},
                       {"state", JsonName(StateName(state))},
                       {"drive_bytes_kept", record.BytesKept},
                       {"contents", record.Contents},
                       {"failed_reads", std::move(failed)}});
  }
  return sectors;
}

nlohmann::ordered_json StatesJson(const TRescueReport& report) {
  nlohmann::ordered_json states;
  for (const TStateName& entry : kStateNames) {
    states[JsonName(entry.Name)] = RangesJson(report.States, entry.State);
  }
  return states;
}

// A merged image's: the reads it was merged from, where each sector came from, the conflicts.
void PutMerge(nlohmann::ordered_json& json, const TRescueReport& report) {
  json["merged_from"] = report.MergedFrom;
  nlohmann::ordered_json sources;
  for (const std::string& source : SourceNames(report)) {
    sources[source.empty() ? "no read" : source] = RangesWhere(report.Sources, source);
  }
  json["sources"] = std::move(sources);
  json["conflicts"] = report.Conflicts;
}

// The program, the start, the interface and what the drive answered of itself.
void PutDevice(nlohmann::ordered_json& json, const TRescueReport& report) {
  json["program"] = report.Program;
  json["started"] = report.StartedUtc;
  json["interface"] = {{"kind", report.Interface}};
  PutText(json["interface"], "serial", report.Serial);
  json["drive"] = report.Drive;
  json["status"] = ByteArray(report.Status.data(), report.Status.size());
  json["status_hex"] = Hex(report.Status.data(), report.Status.size());
  json["percom"] = report.PercomAnswered ? ByteArray(report.Percom.data(), report.Percom.size())
                                         : nlohmann::ordered_json(nullptr);
  json["percom_hex"] = report.PercomAnswered
                           ? nlohmann::ordered_json(Hex(report.Percom.data(), report.Percom.size()))
                           : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string ReportJson(const TRescueReport& report) {
  nlohmann::ordered_json json;
  PutDevice(json, report);
  json["format"] = FormatJson(report);
  json["speed"] = {{"name", report.Speed}, {"sectors_at_standard_speed", report.AtStandard}};
  json["passes"] = report.Passes;
  json["counts"] = CountsJson(report);
  json["duration_seconds"] = report.DurationSeconds;
  json["resumed"] = ResumedJson(report);
  json["identity"] = IdentityJson(report);
  PutText(json["image"], "path", report.Image);
  json["image"].update(HashesJson(report.Hashes));
  json["data"] = {{"bytes", report.DataBytes}};
  json["data"].update(HashesJson(report.DataHashes));
  json["ending"] = report.Ending;
  if (report.Contents.Looked) json["contents"] = ContentsJson(report.Contents);
  json["sectors_not_good_at_first"] = SectorsNotGoodJson(report);
  json["states"] = StatesJson(report);
  json["recovered_later"] = RangesJson(RecoveredMarks(report), sect_ok_status);
  if (!report.AtxTracks.empty()) json["atx_tracks"] = AtxTracksJson(report);
  if (!report.MergedFrom.empty()) PutMerge(json, report);
  return json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

namespace {

// What a report's reading has gathered so far, beside what it gives back.
struct TReportReading {
  TReportBack& Back;
  std::string& Error;
  bool FormatSeen = false;
  uint32_t Total = 0;
  size_t StateLines = 0;
  std::string Started{};
  double Seconds = 0;
  bool SecondsSeen = false;

  bool Refuse(const std::string& reason) {
    Error = reason;
    return false;
  }
};

// A field of the header: its value, or false when the line is another one.
bool HeaderField(const std::string& line, const char* name, std::string& value) {
  const size_t length = std::strlen(name);
  if (line.compare(0, length, name) != 0 || line.size() <= length || line[length] != ':') {
    return false;
  }
  const size_t start = line.find_first_not_of(' ', length + 1);
  value = start == std::string::npos ? std::string() : line.substr(start);
  return true;
}

bool ReadFormat(const std::string& value, TReportReading& reading) {
  uint32_t t = 0;
  uint32_t s = 0;
  uint32_t b = 0;
  uint32_t d = 1;
  // "40 tracks, 2 sides, 18 sectors per track, ...", or of old without the sides.
  const bool read =
      std::sscanf(value.c_str(), "%u tracks, %u side%*[s], %u sectors per track, %u bytes", &t, &d,
                  &s, &b) == 4 ||
      std::sscanf(value.c_str(), "%u tracks, %u side, %u sectors per track, %u bytes", &t, &d, &s,
                  &b) == 4 ||
      (d = 1,
       std::sscanf(value.c_str(), "%u tracks, %u sectors per track, %u bytes", &t, &s, &b) == 3);
  if (!read || t == 0 || t > 255 || s == 0 || s > 65535 || (b != 128 && b != 256) ||
      (d != 1 && d != 2) || t * s * d > 65535) {
    return reading.Refuse("its format line cannot be read");
  }
  TReportBack& back = reading.Back;
  back.Tracks = static_cast<uint8_t>(t);
  back.SectorsPerTrack = static_cast<uint16_t>(s);
  back.BytesPerSector = static_cast<uint16_t>(b);
  back.Sides = static_cast<uint8_t>(d);
  reading.Total = t * s * d;
  back.States.assign(reading.Total, sect_not_initialized_status);
  reading.FormatSeen = true;
  return true;
}

// One line of the header; the fields the report is read back for are checked, others passed.
bool ReadHeaderLine(const std::string& line, TReportReading& reading) {
  TReportBack& back = reading.Back;
  std::string value;
  if (HeaderField(line, "Format", value)) return ReadFormat(value, reading);
  if (HeaderField(line, "SHA-256", value)) {
    if (!value.empty() && !IsHex(value, 64))
      return reading.Refuse("its SHA-256 line cannot be read");
    back.Sha256 = Lower(value);
  } else if (HeaderField(line, "PERCOM", value)) {
    back.PercomAnswered = value.rfind("none", 0) != 0;
    if (back.PercomAnswered && !ReadPercom(value, back.Percom)) {
      return reading.Refuse("its PERCOM line cannot be read");
    }
  } else if (HeaderField(line, "Identity", value)) {
    if (!ReadIdentity(value, back.Identity)) {
      return reading.Refuse("its identity line cannot be read");
    }
  } else if (HeaderField(line, "Started", value)) {
    if (!value.empty() && !IsUtcTime(value)) return reading.Refuse("its start line cannot be read");
    reading.Started = value;
  } else if (HeaderField(line, "Duration", value)) {
    if (!ReadSeconds(value, reading.Seconds)) {
      return reading.Refuse("its duration line cannot be read");
    }
    reading.SecondsSeen = true;
  } else if (HeaderField(line, "Sittings", value)) {
    if (!ReadSittings(value, back.Sittings)) {
      return reading.Refuse("its sittings line cannot be read");
    }
  }
  return true;
}

// "1-4,6,9-12": the sectors (from 1) that take state; "-" for none is dealt with before.
bool ReadRanges(const std::string& ranges, const std::string& name, sectStatus state,
                TReportReading& reading) {
  std::istringstream parts(ranges);
  std::string part;
  while (std::getline(parts, part, ',')) {
    const size_t dash = part.find('-');
    uint32_t first = 0;
    uint32_t last = 0;
    if (!Number(part.substr(0, dash), first) ||
        !Number(dash == std::string::npos ? part.substr(0, dash) : part.substr(dash + 1), last) ||
        first == 0 || last < first || last > reading.Total) {
      return reading.Refuse("its " + name + " line cannot be read");
    }
    for (uint32_t n = first; n <= last; ++n) reading.Back.States[n - 1] = state;
  }
  return true;
}

// A line below "States:"; lines that name no state are passed over.
bool ReadStateLine(const std::string& line, TReportReading& reading, size_t& at) {
  if (!reading.FormatSeen) {
    at = 0;
    return reading.Refuse("it has no format line");
  }
  const size_t colon = line.find(": ");
  if (colon == std::string::npos) return true;
  const std::string name = line.substr(0, colon);
  const TStateName* entry = nullptr;
  for (const TStateName& candidate : kStateNames) {
    if (name == candidate.Name) entry = &candidate;
  }
  if (entry == nullptr) return true;
  ++reading.StateLines;
  const std::string ranges = line.substr(colon + 2);
  if (ranges == "-") return true;
  return ReadRanges(ranges, name, entry->State, reading);
}

}  // namespace

bool ReadReport(const std::string& text, TReportBack& back, std::string& error, size_t& at) {
  back = TReportBack{};
  at = 0;
  std::istringstream in(text);
  std::string line;
  std::getline(in, line);
  at = 1;
  if (line != "Pelmo rescue report") {
    error = "not a rescue report of this program";
    return false;
  }
  TReportReading reading{back, error};
  bool inHeader = true;  // the fields, up to the first blank line after them
  bool fieldSeen = false;
  bool inStates = false;
  while (std::getline(in, line)) {
    ++at;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (inHeader) {
      if (line.empty()) {
        inHeader = !fieldSeen;
        continue;
      }
      fieldSeen = true;
      if (!ReadHeaderLine(line, reading)) return false;
      continue;
    }
    if (line == "States:") {
      inStates = true;
      continue;
    }
    if (!inStates || line.empty()) continue;
    if (!ReadStateLine(line, reading, at)) return false;
  }
  at = 0;
  if (!reading.FormatSeen || reading.StateLines != std::size(kStateNames)) {
    return reading.Refuse("it has no state lines");
  }
  // A report of old names no sittings: its own is the one it records.
  if (back.Sittings.empty() && !reading.Started.empty() && reading.SecondsSeen) {
    back.Sittings.push_back({reading.Started, reading.Seconds});
  }
  return true;
}

bool ReadReportStates(const std::string& text, uint8_t& tracks, uint16_t& sectorsPerTrack,
                      uint16_t& bytesPerSector, uint8_t& sides, std::vector<sectStatus>& states,
                      std::string& error) {
  TReportBack back;
  size_t line = 0;
  if (!ReadReport(text, back, error, line)) return false;
  tracks = back.Tracks;
  sectorsPerTrack = back.SectorsPerTrack;
  bytesPerSector = back.BytesPerSector;
  sides = back.Sides;
  states = std::move(back.States);
  return true;
}

}  // namespace archive
