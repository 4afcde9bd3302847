// The settings as the real program reads and keeps them: a value of the INI file it cannot use
// is named with the value really used, the line whole whatever bytes the value holds, and the
// file keeps the user's text after the run.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/ProgramFixture.h"

namespace {

using namespace testsupport;

struct TRefused {
  const char* Name;
  std::string Line;     // the line of the file, in Section
  std::string Warning;  // what the program says of it, after "[Section] "
  std::string Section = "Rescue";
};

class RefusedSetting : public Program, public ::testing::WithParamInterface<TRefused> {};

TEST_P(RefusedSetting, IsNamedWithTheValueUsedAndKeptInTheFile) {
  const TRefused& c = GetParam();
  WriteBytes(File("disk.atr"), MakeAtr(density_sd));
  const std::string ini = "[" + c.Section + "]\n" + c.Line + "\n";
  WriteBytes(File("mine.ini"), Bytes(ini.begin(), ini.end()));
  const TRun run = Batch(Virtual(File("disk.atr")), {"--out", "back.atr", "--config", "mine.ini"});
  EXPECT_EQ(run.Status, 0) << run.Err;
  const std::string warning = "pelmo: Settings file \"mine.ini\": [" + c.Section + "] " +
                              c.Warning + " for this run, and the file is left as it is\n";
  EXPECT_NE(run.Err.find(warning), std::string::npos) << run.Err;
  // The value used is the one named: the report and the picture are on (1, their default).
  EXPECT_TRUE(fs::exists(File("back.txt")));
  EXPECT_TRUE(fs::exists(File("back.png")));
  const std::string saved = ReadText(File("mine.ini"));
  EXPECT_NE(saved.find("\n" + c.Line + "\n"), std::string::npos) << saved;
}

INSTANTIATE_TEST_SUITE_P(
    Rescue, RefusedSetting,
    ::testing::Values(
        TRefused{"report_true", "Report=true", "Report=true is neither 0 nor 1; 1 is used"},
        TRefused{"picture_yes", "Picture=yes", "Picture=yes is neither 0 nor 1; 1 is used"},
        TRefused{"report_2", "Report=2", "Report=2 is neither 0 nor 1; 1 is used"},
        TRefused{"retries_nul", std::string("Retries=1\0abc", 13),
                 "Retries=1\\x00abc is not 0 to 99; 0 is used"},
        TRefused{"picture_nul",
                 std::string("Picture=\0"
                             "0",
                             10),
                 "Picture=\\x000 is neither 0 nor 1; 1 is used"},
        TRefused{"speed", "Speed=fast",
                 "Speed=fast is not auto, standard or a divisor from 0 to 40; auto is used"},
        TRefused{"recovered_colour", "RecoveredColor=300",
                 "RecoveredColor=300 is no colour (0 to 255); 179 is used", "MapShades"}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
