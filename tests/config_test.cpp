#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Errors.h"
#include "tests/support/TempDir.h"
#include "ui/Config.h"
#include "ui/IniFile.h"

namespace {

const std::string kDefaultFile =
    "[General]\nCustom=\nDefaultSN=\n\n"
    "[Screen]\nFontColor=159\nBgColor=148\n\n"
    "[Overlay]\nFontColor=191\nBgColor=212\n\n"
    "[DiskMap]\nNotInitializedColor=10\nOkColor=183\nBadColor=16\nEmptyColor=187\nBgColor=12\n"
    "InUse=5\n\n"
    "[Comm]\nCommand=RTS\nCommandInverted=0\n\n"
    "[Rescue]\nSpeed=auto\nRetries=0\nReport=1\nPicture=1\nGeometry=\n\n[Catalog]\nEnabled="
    "1\nDatabase=\nDats=\n\n[MapShades]\nRecoveredColor=179\nProtectedColor=38\n";

// Replaces the first occurrence of from in text; the test fails when it is not there.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  // ASSERT macros return without a value and so cannot be used in a function that returns a
  // string. A missing from is reported by EXPECT and the text comes back unchanged; without the
  // test on at, replace would throw std::out_of_range.
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { Ini = (Dir / "pelmo.ini").string(); }

  void Write(const std::string& text) {
    std::ofstream out(Ini, std::ios::binary);
    out << text;
    ASSERT_TRUE(out.good());
  }
  std::string Read() const {
    std::ifstream in(Ini, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
  }
  // Reads text as the INI file, saves it back and returns what the file then holds.
  std::string SaveOf(const std::string& text) {
    Write(text);
    ui::TConfig cfg(Ini);
    cfg.Save();
    return Read();
  }

  testsupport::TTempDir Dir{"pelmo-config"};
  std::string Ini;
};

TEST_F(ConfigTest, MissingFileIsCreatedWithTheDefaultsByteForByte) {
  ui::TConfig cfg(Ini);
  EXPECT_EQ(Read(), kDefaultFile);
  EXPECT_EQ(cfg.FontColor, 159);
  EXPECT_EQ(cfg.InUseColor, 5);
  EXPECT_EQ(cfg.CommandLine, ui::RTS);
  EXPECT_FALSE(cfg.CommandInverted);
  EXPECT_TRUE(cfg.CustomData.empty());
  EXPECT_EQ(cfg.CustomSize, 0);

  // The defaults read back and saved again give the same bytes.
  ui::TConfig again(Ini);
  again.Save();
  EXPECT_EQ(Read(), kDefaultFile);
}

TEST_F(ConfigTest, ExistingFileIsNotRewrittenAtCreation) {
  Write("[Screen]\nFontColor=7\n");
  ui::TConfig cfg(Ini);
  EXPECT_EQ(Read(), "[Screen]\nFontColor=7\n");
}

TEST_F(ConfigTest, EveryColourComesFromItsOwnKey) {
  Write(
      "[Screen]\nFontColor=1\nBgColor=2\n[Overlay]\nFontColor=3\nBgColor=4\n"
      "[DiskMap]\nNotInitializedColor=5\nOkColor=6\nBadColor=7\nEmptyColor=8\nBgColor=9\n"
      "InUse=11\n[MapShades]\nRecoveredColor=13\nProtectedColor=14\n");
  ui::TConfig cfg(Ini);
  const uint8_t got[] = {
      cfg.FontColor,           cfg.BgColor,    cfg.OverlayFontColor, cfg.OverlayBgColor,
      cfg.NotInitializedColor, cfg.OkColor,    cfg.BadColor,         cfg.EmptyColor,
      cfg.MapBgColor,          cfg.InUseColor, cfg.RecoveredColor,   cfg.ProtectedColor};
  const uint8_t want[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 13, 14};
  for (size_t i = 0; i < std::size(want); ++i) EXPECT_EQ(got[i], want[i]) << "colour " << i;
  EXPECT_EQ(cfg.ReadColor("diskmap", "INUSE", 99), 11);
  EXPECT_EQ(cfg.ReadColor("DiskMap", "NoSuchKey", 99), 99);

  // The shade of a sector recovered later is written where it was read, and read back.
  cfg.RecoveredColor = 42;
  cfg.Save();
  EXPECT_NE(Read().find("[MapShades]\nRecoveredColor=42\n"), std::string::npos) << Read();
  EXPECT_EQ(ui::TConfig(Ini).RecoveredColor, 42);
}

struct TReadCase {
  const char* Name;
  std::string Text;
  // Turns what is tested into an int, so that one table can hold colours, the command line, flags,
  // counts and even the number of warnings.
  std::function<int(const ui::TConfig&)> Field;
  int Expected;
};

int Font(const ui::TConfig& c) { return c.FontColor; }
int Line(const ui::TConfig& c) { return c.CommandLine; }
int Inverted(const ui::TConfig& c) { return c.CommandInverted ? 1 : 0; }
int Retries(const ui::TConfig& c) { return c.Retries; }
int Report(const ui::TConfig& c) { return c.Report ? 1 : 0; }
int Picture(const ui::TConfig& c) { return c.Picture ? 1 : 0; }
// An out-of-range count is warned about: the 0 used is not the value the user wrote.
int RetriesWarned(const ui::TConfig& c) { return static_cast<int>(c.Warnings().size()); }

TEST_F(ConfigTest, ReadRules) {
  // Numbers out of range must not wrap into it. Cut to 32 bits, 4294967303 would be 7, and cut to
  // 8 bits, 256 and -256 would be 0; they give the default 159 instead. CommandInverted=10 is read
  // as true, while the word true is no number and gives the default 0. Command has to match as a
  // whole, in either case: dtr is taken, DTR2 falls back to RTS.
  const TReadCase cases[] = {
      {"colour 256", "[Screen]\nFontColor=256\n", Font, 159},
      {"colour -1", "[Screen]\nFontColor=-1\n", Font, 159},
      {"colour -256", "[Screen]\nFontColor=-256\n", Font, 159},
      {"colour abc", "[Screen]\nFontColor=abc\n", Font, 159},
      {"colour 12abc", "[Screen]\nFontColor=12abc\n", Font, 159},
      {"colour empty", "[Screen]\nFontColor=\n", Font, 159},
      {"colour beyond 32 bits", "[Screen]\nFontColor=4294967296\n", Font, 159},
      {"colour 2^32+7", "[Screen]\nFontColor=4294967303\n", Font, 159},
      {"colour 0", "[Screen]\nFontColor=0\n", Font, 0},
      {"colour 255", "[Screen]\nFontColor=255\n", Font, 255},
      {"colour leading zeros", "[Screen]\nFontColor=007\n", Font, 7},
      {"Command dtr", "[Comm]\nCommand=dtr\n", Line, ui::DTR},
      {"Command DTR", "[Comm]\nCommand=DTR\n", Line, ui::DTR},
      {"Command DTR2", "[Comm]\nCommand=DTR2\n", Line, ui::RTS},
      {"Command empty", "[Comm]\nCommand=\n", Line, ui::RTS},
      {"Command missing", "[Comm]\n", Line, ui::RTS},
      {"inverted true", "[Comm]\nCommandInverted=true\n", Inverted, 0},
      {"inverted 10", "[Comm]\nCommandInverted=10\n", Inverted, 1},
      {"inverted 1", "[Comm]\nCommandInverted=1\n", Inverted, 1},
      {"inverted 0", "[Comm]\nCommandInverted=0\n", Inverted, 0},
      {"inverted empty", "[Comm]\nCommandInverted=\n", Inverted, 0},
      {"retries 3", "[Rescue]\nRetries=3\n", Retries, 3},
      {"retries 99", "[Rescue]\nRetries=99\n", Retries, 99},
      {"retries 100", "[Rescue]\nRetries=100\n", Retries, 0},
      {"retries 100 warned", "[Rescue]\nRetries=100\n", RetriesWarned, 1},
      {"retries -1", "[Rescue]\nRetries=-1\n", Retries, 0},
      {"retries 3 not warned", "[Rescue]\nRetries=3\n", RetriesWarned, 0},
      {"retries missing", "[Rescue]\n", Retries, 0},
      {"report 0", "[Rescue]\nReport=0\n", Report, 0},
      {"report missing", "[Rescue]\n", Report, 1},
      {"picture 0", "[Rescue]\nPicture=0\n", Picture, 0},
      {"picture missing", "[Rescue]\n", Picture, 1},
  };
  for (const TReadCase& c : cases) {
    Write(c.Text);
    ui::TConfig cfg(Ini);
    EXPECT_EQ(c.Field(cfg), c.Expected) << c.Name;
  }
}

// A value the file holds but the program cannot use: one line naming the file, the key, the
// value and the default used; a value it can use, or no value, says nothing.
TEST_F(ConfigTest, UnusableValuesAreNamedWithTheDefaultUsed) {
  const std::pair<std::string, std::string> cases[] = {
      {"[Screen]\nFontColor=256\n",
       "[Screen] FontColor=256 is no colour (0 to 255); 159 is used for this run, and the file is "
       "left as it is"},
      {"[DiskMap]\nInUse=-1\n",
       "[DiskMap] InUse=-1 is no colour (0 to 255); 5 is used for this run, and the file is left "
       "as it is"},
      {"[Overlay]\nBgColor=blue\n",
       "[Overlay] BgColor=blue is no colour (0 to 255); 212 is used for this run, and the file is "
       "left as it is"},
      {"[Comm]\nCommand=XYZ\n",
       "[Comm] Command=XYZ is neither RTS nor DTR; RTS is used for this run, and the file is left "
       "as it is"},
      {"[Comm]\nCommandInverted=true\n",
       "[Comm] CommandInverted=true is neither 0 nor 1; 0 is used for this run, and the file is "
       "left as it is"},
      {"[Rescue]\nRetries=100\n",
       "[Rescue] Retries=100 is not 0 to 99; 0 is used for this run, and the file is left as it "
       "is"},
      {"[Rescue]\nRetries=many\n",
       "[Rescue] Retries=many is not 0 to 99; 0 is used for this run, and the file is left as it "
       "is"},
      {"[Rescue]\nPicture=yes\n",
       "[Rescue] Picture=yes is neither 0 nor 1; 1 is used for this run, and the file is left as "
       "it is"},
      {"[MapShades]\nRecoveredColor=300\n",
       "[MapShades] RecoveredColor=300 is no colour (0 to 255); 179 is used for this run, and "
       "the file is left as it is"},
      {"[Screen]\nFontColor=255\nBgColor=0\n[Comm]\nCommand=dtr\n[Rescue]\nRetries=99\n", ""},
      {"[Screen]\nFontColor=\n", ""},
  };
  for (const auto& [text, warning] : cases) {
    Write(text);
    const ui::TConfig cfg(Ini);
    if (warning.empty()) {
      EXPECT_TRUE(cfg.Warnings().empty()) << text << cfg.Warnings().front();
      continue;
    }
    ASSERT_EQ(cfg.Warnings().size(), 1u) << text;
    EXPECT_EQ(cfg.Warnings()[0], "Settings file \"" + Ini + "\": " + warning);
  }
}

struct TSaveCase {
  const char* From;  // a line of the default file as the user left it
  const char* To;    // that line after a save
  int CustomSize;
};

TEST_F(ConfigTest, SaveNormalisesValuesInPlace) {
  // Save writes back what was understood, not what was typed. Custom is read in pairs of
  // hexadecimal digits: abc gives the byte AB and drops the odd c, and 0a1g2b stops at 1g, which
  // leaves 0A. DefaultSN loses its value.
  const TSaveCase cases[] = {
      {"Command=dtr", "Command=DTR", 0},
      {"Command=DTR2", "Command=RTS", 0},
      {"CommandInverted=true", "CommandInverted=0", 0},
      {"CommandInverted=10", "CommandInverted=1", 0},
      {"DefaultSN=A1B2C3", "DefaultSN=", 0},
      {"Custom=0a1b", "Custom=0A1B", 2},
      {"Custom=abc", "Custom=AB", 1},
      // The data ends before the first pair that is not hexadecimal.
      {"Custom=0a1g2b", "Custom=0A", 1},
      {"Custom=zz00", "Custom=", 0},
      {"FontColor=abc", "FontColor=159", 0},
      {"BgColor=-1", "BgColor=148", 0},
  };
  for (const TSaveCase& c : cases) {
    const std::string to = c.To;
    const std::string key = to.substr(0, to.find('=') + 1);
    // Find the default line of that key and put the user's version in its place.
    const size_t at = kDefaultFile.find("\n" + key) + 1;
    const size_t end = kDefaultFile.find('\n', at);
    std::string user = kDefaultFile;
    user.replace(at, end - at, c.From);
    Write(user);
    ui::TConfig cfg(Ini);
    EXPECT_EQ(cfg.CustomSize, c.CustomSize) << c.From;
    EXPECT_EQ(cfg.CustomSize, static_cast<int32_t>(cfg.CustomData.size())) << c.From;
    cfg.Save();
    std::string want = kDefaultFile;
    want.replace(at, end - at, to);
    EXPECT_EQ(Read(), want) << c.From;
  }
}

TEST_F(ConfigTest, SaveKeepsForeignSectionsAndCommentsInTheirPlaces) {
  const std::string user =
      "; Pelmo settings, edited by hand\n"
      "[Screen]\n"
      "; my colours\n"
      "fontcolor=200\n"
      "\n"
      "; the next section is someone else's\n"
      "[Foreign]\n"
      "Key=Value\n"
      "; keep me\n"
      "\n"
      "[General]\n"
      "Custom=ff\n"
      "Extra=1\n"
      "\n"
      "[DiskMap]\n"
      "OkColor=1\n"
      "\n"
      "\n";
  const std::string saved =
      "; Pelmo settings, edited by hand\n"
      "[Screen]\n"
      "; my colours\n"
      "fontcolor=200\n"
      "BgColor=148\n"
      "\n"
      "; the next section is someone else's\n"
      "[Foreign]\n"
      "Key=Value\n"
      "; keep me\n"
      "\n"
      "[General]\n"
      "Custom=FF\n"
      "Extra=1\n"
      "DefaultSN=\n"
      "\n"
      "[DiskMap]\n"
      "OkColor=1\n"
      "NotInitializedColor=10\n"
      "BadColor=16\n"
      "EmptyColor=187\n"
      "BgColor=12\n"
      "InUse=5\n"
      "\n"
      "[Overlay]\n"
      "FontColor=191\n"
      "BgColor=212\n"
      "\n"
      "[Comm]\n"
      "Command=RTS\n"
      "CommandInverted=0\n"
      "\n"
      "[Rescue]\n"
      "Speed=auto\n"
      "Retries=0\n"
      "Report=1\n"
      "Picture=1\nGeometry=\n\n[Catalog]\nEnabled=1\nDatabase=\nDats=\n\n[MapShades]"
      "\nRecoveredColor=179\nProtectedColor=38\n";
  EXPECT_EQ(SaveOf(user), saved);
}

struct TBadCase {
  const char* Name;
  std::string Text;
  std::function<bool(const ui::TConfig&)> Check;
  std::string Saved;  // the file after a save
};

// The default file with extra put right after "[Screen]\n" and FontColor set to colour.
std::string ScreenWith(const std::string& extra, const std::string& colour = "159") {
  return Replaced(Replaced(kDefaultFile, "FontColor=159", "FontColor=" + colour), "[Screen]\n",
                  "[Screen]\n" + extra);
}

TEST_F(ConfigTest, BadInputIsReadByTheRulesAndKeptBySave) {
  const std::string binary("\xff\xfe\x01 garbage \0 end", 17);
  // As long as a line can be: the file is then of the largest size that is read.
  const std::string longValue((1 << 20) - ScreenWith("Long=\n", "7").size(), 'x');
  const TBadCase cases[] = {
      {"binary bytes", ScreenWith(binary + "\n", std::string("\x01\x00\xff", 3)),
       [](const ui::TConfig& c) { return c.FontColor == 159; }, ScreenWith(binary + "\n")},
      {"line without '='", ScreenWith("just words\n[broken\n", "7"),
       [](const ui::TConfig& c) { return c.FontColor == 7; },
       ScreenWith("just words\n[broken\n", "7")},
      {"very long line", ScreenWith("Long=" + longValue + "\n", "7"),
       [](const ui::TConfig& c) { return c.FontColor == 7 && c.BgColor == 148; },
       ScreenWith("Long=" + longValue + "\n", "7")},
      {"duplicate keys: the first wins and is the one written", ScreenWith("FontColor=abc\n", "8"),
       [](const ui::TConfig& c) { return c.FontColor == 159; }, ScreenWith("FontColor=159\n", "8")},
      {"duplicate sections: the first holding the key wins",
       "[Screen]\nFontColor=7\n\n[Screen]\nFontColor=8\nBgColor=9\n",
       [](const ui::TConfig& c) { return c.FontColor == 7 && c.BgColor == 9; },
       "[Screen]\nFontColor=7\n\n[Screen]\nFontColor=8\nBgColor=9\n\n[General]\nCustom=\n"
       "DefaultSN=\n\n[Overlay]\nFontColor=191\nBgColor=212\n\n[DiskMap]\n"
       "NotInitializedColor=10\nOkColor=183\nBadColor=16\nEmptyColor=187\nBgColor=12\nInUse=5\n"
       "\n[Comm]\nCommand=RTS\nCommandInverted=0\n\n[Rescue]\nSpeed=auto\nRetries=0\nReport="
       "1\nPicture=1\nGeometry=\n\n[Catalog]\nEnabled=1\nDatabase=\nDats=\n\n[MapShades]"
       "\nRecoveredColor=179\nProtectedColor=38\n"},
      {"key before any section is no setting", "FontColor=7\n" + kDefaultFile,
       [](const ui::TConfig& c) { return c.FontColor == 159; }, "FontColor=7\n" + kDefaultFile},
      {"blanks around '=' and names are trimmed, names match in any case",
       Replaced(Replaced(kDefaultFile, "FontColor=159", "  fontCOLOR  =  7  "), "[Comm]",
                " [ comm ] "),
       [](const ui::TConfig& c) { return c.FontColor == 7 && c.CommandLine == ui::RTS; },
       Replaced(Replaced(kDefaultFile, "FontColor=159", "fontCOLOR=7"), "[Comm]", " [ comm ] ")},
      {"a key with an inner blank is another key", ScreenWith("Font Color=7\n"),
       [](const ui::TConfig& c) { return c.FontColor == 159; }, ScreenWith("Font Color=7\n")},
      {"no final line end", "[Comm]\nCommand=DTR",
       [](const ui::TConfig& c) { return c.CommandLine == ui::DTR; },
       "[Comm]\nCommand=DTR\nCommandInverted=0\n\n[General]\nCustom=\nDefaultSN=\n\n[Screen]\n"
       "FontColor=159\nBgColor=148\n\n[Overlay]\nFontColor=191\nBgColor=212\n\n[DiskMap]\n"
       "NotInitializedColor=10\nOkColor=183\nBadColor=16\nEmptyColor=187\nBgColor=12\n"
       "InUse=5\n\n[Rescue]\nSpeed=auto\nRetries=0\nReport=1\nPicture=1\nGeometry=\n\n[Catalog]"
       "\nEnabled=1\nDatabase=\nDats=\n\n[MapShades]\nRecoveredColor=179\nProtectedColor=38\n"},
  };
  for (const TBadCase& c : cases) {
    Write(c.Text);
    ui::TConfig cfg(Ini);
    EXPECT_TRUE(c.Check(cfg)) << c.Name;
    cfg.Save();
    EXPECT_EQ(Read(), c.Saved) << c.Name;
  }
}

TEST_F(ConfigTest, CrLfFileIsReadAndWrittenBackWithCrLf) {
  auto crlf = [](const std::string& text) {
    std::string out;
    for (char ch : text) {
      if (ch == '\n') out += '\r';
      out += ch;
    }
    return out;
  };
  // The lower-case dtr forces Save to change a line, and that line must end in CR LF like the
  // untouched ones. Reading has to drop the CR, or the value would be dtr with a CR behind it and
  // fall back to RTS.
  Write(crlf(Replaced(kDefaultFile, "Command=RTS", "Command=dtr")));
  ui::TConfig cfg(Ini);
  EXPECT_EQ(cfg.CommandLine, ui::DTR);
  EXPECT_EQ(cfg.FontColor, 159);
  cfg.Save();
  EXPECT_EQ(Read(), crlf(Replaced(kDefaultFile, "Command=RTS", "Command=DTR")));
}

TEST_F(ConfigTest, UnwritableLocationRaisesFileCreateErrorNamingTheFile) {
  std::filesystem::create_directory(Dir / "folder.ini");
  const std::string directory = (Dir / "folder.ini").string();
  Write("not a folder");
  // Ini is a regular file now, so a path beneath it can neither exist nor be created, whoever runs
  // the test; permissions alone would not stop the super-user.
  const std::string underFile = Ini + "/pelmo.ini";
  // Nothing can be made under a file: the first save, at construction, fails, and the program
  // runs on with its settings in memory, said in one line. A folder is read as the defaults.
  // Either way an explicit save is refused, naming the file.
  for (const std::string& path : {directory, underFile}) {
    ui::TConfig cfg(path);
    EXPECT_TRUE(cfg.LeftAsItIs()) << path;
    ASSERT_EQ(cfg.Warnings().size(), 1u) << path;
    EXPECT_NE(cfg.Warnings()[0].find(path), std::string::npos) << cfg.Warnings()[0];
    try {
      cfg.Save();
      ADD_FAILURE() << "no error for " << path;
    } catch (const platform::EFCreateError& error) {
      EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
  }
  EXPECT_NE(ui::TConfig(underFile).Warnings()[0].find("kept in memory only"), std::string::npos);
  EXPECT_EQ(Read(), "not a folder");
  EXPECT_TRUE(std::filesystem::is_directory(directory));
}

TEST_F(ConfigTest, ReadOnlyFolderRaisesAndExistingFileKeepsItsContent) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the super-user";
  std::filesystem::permissions(
      Dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  EXPECT_THROW(ui::TConfig cfg(Ini), platform::EFCreateError);

  std::filesystem::permissions(Dir, std::filesystem::perms::owner_all);
  Write("[Screen]\nFontColor=7\n; mine\n");
  ui::TConfig cfg(Ini);
  ::chmod(Ini.c_str(), 0400);
  // The folder is writable again at this point, and a rename into it would need no write
  // permission on the file itself. Save therefore has to heed the file's own mode, 0400 here, and
  // refuse.
  EXPECT_THROW(cfg.Save(), platform::EFCreateError);
  ::chmod(Ini.c_str(), 0200);
  EXPECT_THROW(cfg.Save(), platform::EFCreateError);  // unreadable: not replaced by defaults
  ::chmod(Ini.c_str(), 0600);
  EXPECT_EQ(Read(), "[Screen]\nFontColor=7\n; mine\n");
}

const std::string kByteOrderMark = "\xEF\xBB\xBF";

std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char ch : text) {
    if (ch == '\n') out += '\r';
    out += ch;
  }
  return out;
}

TEST_F(ConfigTest, ByteOrderMarkIsSkippedWhenReadAndWrittenBack) {
  // The mark stands right before the first section, whose settings must still be read.
  const std::string user =
      Replaced(Replaced(kDefaultFile, "Custom=", "Custom=0a"), "FontColor=159", "FontColor=7");
  // [General] comes first in the file, so a mark taken as part of its header would lose Custom and
  // give CustomSize 0 instead of 1. The change from 0a to 0A shows that Save rewrote the file and
  // did not merely leave the mark alone.
  const std::string saved = Replaced(user, "Custom=0a", "Custom=0A");
  for (const bool crLf : {false, true}) {
    const auto ends = [crLf](const std::string& text) { return crLf ? WithCrLf(text) : text; };
    Write(kByteOrderMark + ends(user));
    ui::TConfig cfg(Ini);
    EXPECT_EQ(cfg.CustomSize, 1) << "CR LF " << crLf;
    EXPECT_EQ(cfg.FontColor, 7) << "CR LF " << crLf;
    cfg.Save();
    EXPECT_EQ(Read(), kByteOrderMark + ends(saved)) << "CR LF " << crLf;
  }
}

// What a save raised.
struct TSaveError {
  bool FileCreateError = false;  // a platform::EFCreateError
  std::string Message;           // empty when nothing was raised
};

// Turns the outcome of Save into a value, so that a table test can check it and go on to its next
// case. Handlers are tried in order, so the specific one has to stand before std::exception.
TSaveError SaveError(ui::TConfig& cfg) {
  try {
    cfg.Save();
  } catch (const platform::EFCreateError& error) {
    return {true, error.what()};
  } catch (const std::exception& error) {
    return {false, error.what()};
  }
  return {};
}

// The error a caller prints: a file create error, on one line, naming the INI file.
void ExpectSaveRefused(const TSaveError& error, const std::string& path, const std::string& name) {
  EXPECT_TRUE(error.FileCreateError) << name << ": " << error.Message;
  EXPECT_NE(error.Message.find(path), std::string::npos) << name << ": " << error.Message;
  EXPECT_EQ(error.Message.find('\n'), std::string::npos) << name << ": " << error.Message;
}

struct TUnreadableCase {
  const char* Name;
  std::function<void(const std::filesystem::path&)> Make;
  std::function<bool(const std::filesystem::path&)> Unchanged;  // what was there still is
  bool TrySave;
};

TEST_F(ConfigTest, AnythingButAReadableRegularFileGivesTheDefaultsAndOneWarning) {
  namespace fs = std::filesystem;
  // A file one byte too large, that sets a colour which must not be read.
  std::string large = "[Screen]\nFontColor=7\n; ";
  // The last - 1 leaves room for the final line end, so the size comes to exactly 1048577, one
  // byte over the limit. The colour 7 stands at the start: a reader that merely cut the file short
  // would pick it up instead of giving 159.
  large += std::string((1 << 20) + 1 - large.size() - 1, 'x') + "\n";
  const fs::path gone = Dir / "gone";
  // Opening a FIFO that has no writer blocks, and /dev/zero never ends, so a reader that opened
  // the path before looking at its type would hang here and not fail. symlink_status looks at the
  // entry itself without following a link. The link into gone also checks that Save does not make
  // the missing folder.
  const TUnreadableCase cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); },
       [](const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }, true},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }, true},
      // No save: were its refusal broken, the save would replace the device itself.
      {"link to a device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       [](const fs::path& p) { return fs::read_symlink(p) == "/dev/zero"; }, false},
      {"link into a missing folder",
       [&gone](const fs::path& p) { fs::create_symlink(gone / "pelmo.ini", p); },
       [&gone](const fs::path& p) { return fs::is_symlink(p) && !fs::exists(gone); }, true},
      {"file over 1 MiB",
       [&large](const fs::path& p) {
         std::ofstream(p, std::ios::binary) << large;
         ASSERT_EQ(fs::file_size(p), (1u << 20) + 1);
       },
       [&large](const fs::path& p) {
         std::ifstream in(p, std::ios::binary);
         std::ostringstream content;
         content << in.rdbuf();
         return content.str() == large;
       },
       true},
  };
  int index = 0;
  for (const TUnreadableCase& c : cases) {
    const fs::path path = Dir / ("case" + std::to_string(index++) + ".ini");
    c.Make(path);
    // Held by pointer so that the object outlives the try block: a constructor that throws is
    // reported for its case, and the loop moves on to the next.
    std::unique_ptr<ui::TConfig> cfg;
    try {
      cfg = std::make_unique<ui::TConfig>(path.string());
    } catch (const std::exception& error) {
      ADD_FAILURE() << c.Name << ": " << error.what();
      continue;
    }
    EXPECT_EQ(int{cfg->FontColor}, 159) << c.Name;
    EXPECT_EQ(cfg->CommandLine, ui::RTS) << c.Name;
    EXPECT_EQ(cfg->Warnings().size(), 1u) << c.Name;
    const std::string warning = cfg->Warnings().empty() ? "" : cfg->Warnings().front();
    EXPECT_NE(warning.find(path.string()), std::string::npos) << c.Name << ": " << warning;
    EXPECT_NE(warning.find("default"), std::string::npos) << c.Name << ": " << warning;
    EXPECT_EQ(warning.find('\n'), std::string::npos) << c.Name << ": " << warning;
    EXPECT_TRUE(c.Unchanged(path)) << c.Name << " after reading";
    if (c.TrySave) {
      ExpectSaveRefused(SaveError(*cfg), path.string(), c.Name);
      EXPECT_TRUE(c.Unchanged(path)) << c.Name << " after the save";
    }
  }
}

TEST_F(ConfigTest, NormalStartsGiveNoWarning) {
  ui::TConfig first(Ini);  // nothing there: the defaults are written
  EXPECT_TRUE(first.Warnings().empty()) << first.Warnings().front();
  ui::TConfig second(Ini);
  EXPECT_TRUE(second.Warnings().empty()) << second.Warnings().front();
}

// Files grow to at most limit bytes while it lives: a write beyond fails with EFBIG, as on a
// full disk, also for the super-user.
class TFileSizeLimit {
 public:
  // The signal is ignored before the limit drops, as SIGXFSZ by default ends the process. Only the
  // soft limit changes, so the destructor can put it back without privileges, and it does so
  // before the old handler returns.
  explicit TFileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &Old);
    OldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = Old;
    small.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~TFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &Old);
    std::signal(SIGXFSZ, OldHandler);
  }
  // A copy would lift the limit when it dies, while the original is still meant to hold it.
  TFileSizeLimit(const TFileSizeLimit&) = delete;
  TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

 private:
  rlimit Old{};
  void (*OldHandler)(int) = SIG_DFL;
};

TEST_F(ConfigTest, SaveOnAFullDiskLeavesTheOldFileWhole) {
  const std::string user = "; mine\n[Screen]\nFontColor=7\n";
  Write(user);
  ui::TConfig cfg(Ini);
  cfg.FontColor = 9;
  TSaveError error;
  {
    // The old text alone has 28 bytes, so no save of it fits into 16. The block ends the limit
    // before the checks, which may write output of their own.
    TFileSizeLimit full(16);
    error = SaveError(cfg);
  }
  ExpectSaveRefused(error, Ini, "full disk");
  EXPECT_NE(error.Message.find(std::strerror(EFBIG)), std::string::npos) << error.Message;
  EXPECT_EQ(Read(), user);
  // And no half-written temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Dir.Path())) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"pelmo.ini"});

  cfg.Save();  // room again: the save goes through
  // The settings outlived the failed save: FontColor is 9, and the user's comment still leads the
  // file. [General] comes after [Screen] because missing sections go to the end, and the rest
  // equals the default file from [Overlay] on.
  EXPECT_EQ(Read(),
            "; mine\n[Screen]\nFontColor=9\nBgColor=148\n\n[General]\nCustom=\nDefaultSN=\n\n" +
                kDefaultFile.substr(kDefaultFile.find("[Overlay]")));
}

TEST_F(ConfigTest, SaveIntoAVanishedFolderNamesTheFile) {
  const std::filesystem::path folder = Dir / "settings";
  std::filesystem::create_directory(folder);
  const std::string path = (folder / "pelmo.ini").string();
  ui::TConfig cfg(path);
  std::filesystem::remove_all(folder);
  ExpectSaveRefused(SaveError(cfg), path, "vanished folder");
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(ConfigTest, SaveThroughALinkReplacesItsTargetAndKeepsTheLink) {
  namespace fs = std::filesystem;
  const std::string saved = Replaced(kDefaultFile, "FontColor=159", "FontColor=9");
  // The target holds colour 7, or is not there yet: then the defaults, with a warning.
  for (const bool targetExists : {true, false}) {
    const std::string name = targetExists ? "link to a file" : "link to nothing";
    const fs::path target = Dir / (name + ".target");
    const fs::path link = Dir / (name + ".ini");
    // The link holds a bare file name, which is resolved from the link's folder and not from the
    // working directory. Save has to resolve it the same way, or it would write elsewhere, and it
    // must replace the target, since a rename onto the link's own path would turn the link into a
    // regular file.
    fs::create_symlink(target.filename(), link);
    if (targetExists) {
      std::ofstream(target, std::ios::binary)
          << Replaced(kDefaultFile, "FontColor=159", "FontColor=7");
    }
    ui::TConfig cfg(link.string());
    EXPECT_EQ(cfg.FontColor, targetExists ? 7 : 159) << name;
    // A link to nothing differs from a plain missing file: construction warns and makes no file,
    // and only the explicit Save creates the target.
    EXPECT_EQ(cfg.Warnings().size(), targetExists ? 0u : 1u) << name;
    EXPECT_EQ(fs::exists(target), targetExists) << name << ": nothing is made at the start";
    cfg.FontColor = 9;
    cfg.Save();
    EXPECT_TRUE(fs::is_symlink(link)) << name;
    EXPECT_EQ(fs::read_symlink(link), target.filename()) << name;
    std::ifstream in(target, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), saved) << name;
  }
}

TEST(IniFile, ByteOrderMarkCountsOnlyAtTheStart) {
  const std::string text = kByteOrderMark + "[A]\nx=1\n" + kByteOrderMark + "y=2\n";
  // Within the text, the three bytes in front of y belong to the key's name, so a lookup of y
  // misses. Text gives both marks back, as nothing was changed.
  ui::TIniFile ini(text);
  EXPECT_EQ(ini.ReadString("A", "x", "none"), "1");
  EXPECT_EQ(ini.ReadString("A", "y", "none"), "none");  // a mark inside is part of the name
  EXPECT_EQ(ini.Text(), text);
}

TEST(IniFile, MissingSectionFollowsExactlyOneEmptyLine) {
  // Three empty lines at the end shrink to one before the new header. An empty text gets none, so
  // that the file does not begin with a blank line.
  ui::TIniFile ini("[A]\nx=1\n\n\n\n");
  ini.WriteString("B", "y", "2");
  EXPECT_EQ(ini.Text(), "[A]\nx=1\n\n[B]\ny=2\n");

  ui::TIniFile empty;
  empty.WriteString("B", "y", "2");
  EXPECT_EQ(empty.Text(), "[B]\ny=2\n");
}

TEST(IniFile, ReadIntegerTakesOnlyDecimalThatFits32Bits) {
  // The fallback -5 marks a refused value, as no row has it as its number. Both ends of the 32-bit
  // range are read and one step beyond either is refused. A plus sign is taken; a lone minus, the
  // hexadecimal forms and an inner blank are not.
  const std::pair<const char*, int32_t> cases[] = {
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", -5},
      {"-2147483649", -5},
      {"+12", 12},
      {"-", -5},
      {"$FF", -5},
      {"0x10", -5},
      {"1 2", -5},
  };
  for (const auto& [value, want] : cases) {
    ui::TIniFile ini(std::string("[S]\nk=") + value + "\n");
    EXPECT_EQ(ini.ReadInteger("S", "k", -5), want) << value;
  }
}

}  // namespace
