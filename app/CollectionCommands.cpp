// pelmo identify and pelmo merge: images looked up in the lists of known dumps and a library of
// known-good images, and several reads of one disk merged into one image; no drive.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/BatchCommands.h"
#include "app/BatchConsole.h"
#include "app/CatalogKeeper.h"
#include "app/CommandLine.h"
#include "archive/Atr.h"
#include "archive/Dat.h"
#include "archive/Library.h"
#include "archive/Report.h"
#include "platform/Files.h"
#include "platform/System.h"
#include "platform/Version.h"
#include "transfer/Merge.h"
#include "ui/Config.h"

namespace app {
namespace {

namespace fs = std::filesystem;

// The command line of command; 0 to go on, -1 after the help, else the exit status.
int ReadCollectionOptions(int argc, char** argv, TCommandSet command, TCommandLine& options,
                          std::string (*usage)()) {
  const std::string word(CommandWord(command));
  std::string error;
  if (!ReadCommandLine(argc, argv, command, options, error)) {
    Say(error + " (see pelmo " + word + " --help)");
    return batch_usage;
  }
  if (options.Help) {
    std::fputs(usage().c_str(), stdout);
    return -1;
  }
  return 0;
}

// Whether two paths name one file (both there).
bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return fs::equivalent(platform::PathOf(a), platform::PathOf(b), ec) && !ec;
}

// The DATs named (files, or folders of them); a DAT that cannot be read is its line, and
// status 4.
std::vector<archive::TDat> ReadDats(const std::vector<std::string>& named, int& status) {
  std::vector<archive::TDat> dats;
  for (const std::string& name : named) {
    std::vector<std::string> files;
    std::error_code ec;
    if (fs::is_directory(platform::PathOf(name), ec)) {
      std::string error;
      if (!archive::DatFilesIn(name, files, error)) {
        Say(error);
        status = std::max<int>(status, batch_not_written);
        continue;
      }
      if (files.empty()) Say(name + ": no DAT file (.dat, .xml) in it");
    } else {
      files.push_back(name);
    }
    for (const std::string& file : files) {
      archive::TDat dat;
      std::string error;
      if (archive::ReadDatFile(file, dat, error)) {
        dats.push_back(std::move(dat));
      } else {
        Say(error);
        status = std::max<int>(status, batch_not_written);
      }
    }
  }
  return dats;
}

std::string UtcNow() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

bool WriteText(const std::string& path, const std::string& text, std::string& error) {
  return platform::ReplaceFile(
      path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), error);
}

// The DATs to identify by: those named, else the one the configuration names.
std::vector<std::string> DatNamesFor(const TCommandLine& options) {
  std::vector<std::string> datNames = options.Dats;
  if (datNames.empty()) {
    if (!options.Config.empty()) ui::TConfig::UsePath(options.Config);
    const ui::TConfig config;
    if (!config.Dats.empty()) datNames.push_back(config.Dats);
  }
  return datNames;
}

// Prints the library images that agree with image's good sectors; whether one did. An image
// of the library that cannot be read is told once, and left out of library for the next.
bool IdentifyInLibrary(const std::string& path, const archive::TImageData& image,
                       std::vector<std::string>& library, std::string& error, int& status) {
  bool identified = false;
  std::vector<archive::sectStatus> states;
  bool reported = false;
  if (!archive::StatesBeside(path, image, states, reported, error)) {
    error += "; every sector of " + path + " counts as good";
    Say(error);
    states.assign(image.Counted, archive::sect_ok_status);
  }
  std::vector<std::string> others;
  for (const std::string& file : library) {
    if (!SameFile(file, path)) others.push_back(file);
  }
  std::vector<std::string> problems;
  for (const archive::TLibraryMatch& match :
       archive::FindInLibrary(others, image, states, problems)) {
    std::printf("%s: %s\n", path.c_str(), archive::MatchText(match).c_str());
    identified = true;
  }
  for (const std::string& problem : problems) Say(problem);
  if (!problems.empty()) status = std::max<int>(status, batch_not_written);
  // Told once: an image of the library that cannot be read is not tried again.
  library.erase(std::remove_if(library.begin(), library.end(),
                               [&problems](const std::string& file) {
                                 return std::any_of(problems.begin(), problems.end(),
                                                    [&file](const std::string& p) {
                                                      return p.rfind(file + ": ", 0) == 0;
                                                    });
                               }),
                library.end());
  return identified;
}

// One image's lines: the DAT entries and library images it is, or that it is a new find.
void IdentifyImage(const std::string& path, const std::vector<archive::TDat>& dats,
                   std::vector<std::string>& library, int& status) {
  archive::TImageData image;
  std::string error;
  if (!archive::ReadImageFile(path, image, error)) {
    Say(error);
    status = std::max<int>(status, batch_not_written);
    return;
  }
  bool identified = false;
  for (const archive::TDatMatch& match : archive::FindInDats(dats, archive::DigestsOf(image))) {
    std::printf("%s: known dump: %s\n", path.c_str(), archive::MatchText(match).c_str());
    identified = true;
  }
  if (!library.empty() && IdentifyInLibrary(path, image, library, error, status)) {
    identified = true;
  }
  if (!identified) {
    std::printf("%s: not in the lists: a new find\n", path.c_str());
    status = std::max<int>(status, batch_some_bad);
  }
}

// What keeps merge from starting (no --out, one read, --out a read or there): 0 to go on,
// else the exit status.
int MergeTargetProblem(const TCommandLine& options) {
  if (options.Images.size() < 2 || options.Out.empty()) {
    Say(std::string(options.Out.empty() ? "merge needs --out FILE"
                                        : "merge needs two reads or more") +
        " (see pelmo merge --help)");
    return batch_usage;
  }
  for (const std::string& path : options.Images) {
    if (SameFile(path, options.Out)) {
      Say("--out " + options.Out + " is one of the reads: the merge writes a new image");
      return batch_usage;
    }
  }
  if (platform::FileExists(options.Out) && !options.Overwrite) {
    Say(options.Out + " exists: left as it is (--overwrite replaces it)");
    return batch_not_written;
  }
  return 0;
}

// Each read with the states of its report; false (told) when one cannot be read or has no
// report.
bool ReadMergeReads(const std::vector<std::string>& paths,
                    std::vector<transfer::TMergeRead>& reads) {
  for (const std::string& path : paths) {
    transfer::TMergeRead& read = reads.emplace_back();
    read.Name = platform::TextOf(platform::PathOf(path).filename());
    std::string error;
    bool reported = false;
    if (!archive::ReadImageFile(path, read.Image, error) ||
        !archive::StatesBeside(path, read.Image, read.States, reported, error)) {
      Say(error);
      return false;
    }
    if (!reported) {
      Say(path + ": no report " + archive::BesideImage(path, ".txt") +
          " beside it: which of its sectors are bad is not known");
      return false;
    }
  }
  return true;
}

// The library's images that may fill the merge: false when --library cannot be listed.
bool MergeLibrary(const TCommandLine& options, std::vector<std::string>& library,
                  std::string& error) {
  if (!options.Library.empty() && !archive::ImageFilesIn(options.Library, library, error)) {
    return false;
  }
  // The reads themselves, or the image a merge of old left, may lie in the library's folder:
  // they fill nothing.
  library.erase(std::remove_if(library.begin(), library.end(),
                               [&options](const std::string& file) {
                                 return SameFile(file, options.Out) ||
                                        std::any_of(options.Images.begin(), options.Images.end(),
                                                    [&file](const std::string& read) {
                                                      return SameFile(file, read);
                                                    });
                               }),
                library.end());
  return true;
}

// The merged image and its report written; false (told) when either could not be.
bool WriteMerged(const std::string& out, const std::string& reportPath,
                 const transfer::TMergeResult& merged, std::string& error) {
  if (!platform::ReplaceFile(out, merged.File, error)) {
    Say(out + " cannot be written: " + error);
    return false;
  }
  if (!WriteText(reportPath, archive::ReportText(merged.Report), error)) {
    Say(reportPath + " cannot be written: " + error);
    return false;
  }
  return true;
}

// The merged image is a disk of the collection too.
void CatalogMerged(const TCommandLine& options, const transfer::TMergeResult& merged) {
  const archive::TRescueReport& report = merged.Report;
  const ui::TConfig config;
  TCatalogKeeper keeper;
  keeper.Configure(config);
  keeper.Override(options.Catalog, options.NoCatalog);
  TDiskFacts facts;
  facts.Kind = "merge";
  facts.Image = options.Out;
  facts.Good = report.Count(archive::sect_ok_status) + report.Count(archive::sect_empty_status);
  facts.Bad = merged.Bad;
  for (const archive::sectStatus state : report.States) {
    facts.BadSectors.push_back(state != archive::sect_ok_status &&
                               state != archive::sect_empty_status);
  }
  facts.Contents = report.Contents;
  facts.Label = options.Label;
  facts.Side = options.Side;
  facts.Note = options.Note;
  keeper.Add(facts, Say);
}

}  // namespace

std::string IdentifyUsage() {
  return "Usage: pelmo identify IMAGE... [--dat FILE]... [--library DIR]\n"
         "Tells for each image whether it is a known dump: the entries of the lists of known\n"
         "dumps (Logiqx XML DAT files, as TOSEC's) whose digests are those of the image file,\n"
         "or of its sector data alone (so that an ATR and an XFD of one disk are both known);\n"
         "an entry matches when every digest it gives (MD5, SHA-1, SHA-256, and CRC32 beside\n"
         "one of them) and its size are the image's. With --library, the known-good images that\n"
         "agree with every good sector of the image (its report NAME.txt beside it tells which\n"
         "are bad; without one, every sector counts): \"matches Foo.atr in all 708 good\n"
         "sectors; its copy holds the 12 bad ones\".\n"
         "\n" +
         OptionHelp(command_identify) +
         "\n"
         "Exit status: 0 every image identified; 1 an image is in no list and matches no\n"
         "library image (a new find); 2 usage error; 4 an image, a DAT file or the library\n"
         "could not be read (the line says what is wrong: a DAT's names its line).\n";
}

std::string MergeUsage() {
  return "Usage: pelmo merge IMAGE IMAGE... --out FILE [--library DIR] [--overwrite]\n"
         "                   [--catalog PATH|URL] [--no-catalog] [--label TEXT] [--side A|B]\n"
         "                   [--note TEXT]\n"
         "Makes one image from several reads of one disk (a second drive, another day), each\n"
         "image with the report NAME.txt its rescue wrote: a sector good in any read is taken\n"
         "from the first one that has it good; a sector good in two reads with different bytes\n"
         "is a conflict: listed, and the first read's bytes kept. With --library, the sectors\n"
         "no read got come from a known-good image that agrees with every sector read. The\n"
         "merged image gets its own report FILE.txt, which says where each sector came from,\n"
         "and which a later merge reads as a rescue's. The merged image is added to the catalog\n"
         "(see pelmo catalog --help).\n"
         "\n" +
         OptionHelp(command_merge) +
         "\n"
         "Exit status: 0 every sector good and no conflict; 1 a conflict, or sectors that no\n"
         "read (nor the library) got; 2 usage error; 4 a read or its report could not be read,\n"
         "the reads are not of one layout, or FILE was not written.\n";
}

int IdentifyCommand(int argc, char** argv) {
  TCommandLine options;
  if (const int status =
          ReadCollectionOptions(argc, argv, command_identify, options, IdentifyUsage);
      status != 0) {
    return status < 0 ? batch_all_read : status;
  }
  if (options.Images.empty()) {
    Say("identify needs an image (see pelmo identify --help)");
    return batch_usage;
  }
  const std::vector<std::string> datNames = DatNamesFor(options);
  if (datNames.empty() && options.Library.empty()) {
    Say("nothing to identify by: give --dat FILE or --library DIR, or set [Catalog] Dats in " +
        ui::TConfig::DefaultPath() + " (see pelmo identify --help)");
    return batch_usage;
  }
  int status = batch_all_read;
  const std::vector<archive::TDat> dats = ReadDats(datNames, status);
  std::vector<std::string> library;
  if (!options.Library.empty()) {
    std::string error;
    if (!archive::ImageFilesIn(options.Library, library, error)) {
      Say(error);
      status = std::max<int>(status, batch_not_written);
    }
  }
  for (const std::string& path : options.Images) IdentifyImage(path, dats, library, status);
  std::fflush(stdout);
  return status;
}

int MergeCommand(int argc, char** argv) {
  TCommandLine options;
  if (const int status = ReadCollectionOptions(argc, argv, command_merge, options, MergeUsage);
      status != 0) {
    return status < 0 ? batch_all_read : status;
  }
  if (const int status = MergeTargetProblem(options); status != 0) return status;
  std::vector<transfer::TMergeRead> reads;
  if (!ReadMergeReads(options.Images, reads)) return batch_not_written;
  std::vector<std::string> library;
  std::string error;
  if (!MergeLibrary(options, library, error)) {
    Say(error);
    return batch_not_written;
  }
  const archive::TImageKind kind = archive::TAtr::KindOf(options.Out);
  transfer::TMergeResult merged;
  std::vector<std::string> problems;
  if (!transfer::Merge(reads, kind, library, merged, problems, error)) {
    Say(error);
    return batch_not_written;
  }
  for (const std::string& problem : problems) Say(problem);
  merged.Report.Program = std::string(platform::kProductName) + " " + platform::kFileVersion;
  merged.Report.StartedUtc = UtcNow();
  merged.Report.Image = platform::TextOf(platform::PathOf(options.Out).filename());
  const std::string reportPath = archive::BesideImage(options.Out, ".txt");
  if (!WriteMerged(options.Out, reportPath, merged, error)) return batch_not_written;
  for (const std::string& line : merged.Report.Conflicts) Say("conflict: " + line);
  if (merged.FromLibrary > 0) {
    Say(std::to_string(merged.FromLibrary) + " sectors from the library's " + merged.LibraryCopy);
  }
  CatalogMerged(options, merged);
  const archive::TRescueReport& report = merged.Report;
  Say(std::to_string(reads.size()) + " reads merged into " + options.Out + ": " +
      std::to_string(report.States.size()) + " sectors, " +
      std::to_string(report.Count(archive::sect_ok_status)) + " good, " +
      std::to_string(report.Count(archive::sect_empty_status)) + " empty, " +
      std::to_string(merged.Bad) + " bad, " + std::to_string(merged.Conflicts) +
      (merged.Conflicts == 1 ? " conflict" : " conflicts") + "; report " + reportPath);
  return merged.Bad == 0 && merged.Conflicts == 0 ? batch_all_read : batch_some_bad;
}

}  // namespace app
