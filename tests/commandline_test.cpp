// The table of options as the commands read it: each command takes its own rows' names (and -h)
// and an argument only where a row takes it, the same name does what its own command's row says,
// each value lands where the command reads it, and each usage line names the options its list
// shows.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "app/BatchCommands.h"
#include "app/CommandLine.h"

namespace {

using app::command_rescue;
using app::command_window;
using app::command_write;

bool Read(app::TCommandSet command, std::vector<std::string> args, app::TCommandLine& line,
          std::string& error) {
  args.insert(args.begin(), "pelmo");
  std::vector<char*> argv;
  argv.reserve(args.size());
  for (std::string& arg : args) argv.push_back(arg.data());
  return app::ReadCommandLine(static_cast<int>(argv.size()), argv.data(), command, line, error);
}

TEST(CommandLine, EachCommandTakesItsOwnRows) {
  const struct {
    app::TCommandSet Command;
    std::vector<std::string> Args;
    std::string Error;  // empty: read
  } cases[] = {
      {command_window, {"-h"}, ""},
      {command_rescue, {"-h"}, ""},
      {command_write, {"image.atr", "-h"}, ""},
      {command_rescue, {"-o", "x.atr", "-V"}, ""},
      {command_window, {"-V"}, ""},
      // Another command's option says whose it is; an unknown one, the nearest of this
      // command's, when one is near.
      {command_rescue, {"--headless"}, "--headless belongs to pelmo itself"},
      {command_window, {"--out", "x.atr"}, "--out belongs to pelmo rescue and pelmo merge"},
      {command_window, {"--out=x.atr"}, "--out belongs to pelmo rescue and pelmo merge"},
      {command_window, {"-o", "x.atr"}, "-o belongs to pelmo rescue"},
      {command_write, {"--retries", "2"}, "--retries belongs to pelmo itself and pelmo rescue"},
      {command_window, {"--drive", "2"}, "--drive belongs to pelmo rescue and pelmo write"},
      {command_rescue, {"--retry", "2"}, "unknown option --retry: did you mean --retries?"},
      {command_rescue, {"--verbsoe"}, "unknown option --verbsoe: did you mean --verbose?"},
      {command_write, {"--inter", "virtual"}, "unknown option --inter: did you mean --interface?"},
      {command_window, {"--no-pic"}, "unknown option --no-pic: did you mean --no-picture?"},
      // A name of no row is unknown, whatever value it carries; none is near it.
      {command_rescue, {"--frobnicate=3"}, "unknown option --frobnicate"},
      {command_rescue, {"--ot", "x.atr"}, "unknown option --ot: did you mean --out?"},
      // After "--" everything is an argument.
      {command_write, {"--", "-x.atr"}, ""},
      {command_rescue, {"--", "--out"}, "unexpected argument --out"},
      {command_write,
       {"--", "a.atr", "--verify"},
       "unexpected argument --verify (one image at a time)"},
      // Only the write takes an argument, and a lone "-" is one for it.
      {command_window, {"-"}, "unknown option -"},
      {command_rescue, {"disk.atr"}, "unexpected argument disk.atr"},
      {command_write, {"-x"}, "unknown option -x"},
      {command_write, {"a.atr", "b.atr"}, "unexpected argument b.atr (one image at a time)"},
      {command_rescue, {"--drive", "5"}, "bad value \"5\" for --drive (1 to 4: D1 to D4)"},
      {command_write, {"--drive", "5"}, "--drive 5: the drive is 1 to 4"},
      // A yes-or-no option leaves a word that is neither to the next.
      {command_rescue, {"--overwrite", "x.atr"}, "unexpected argument x.atr"},
  };
  for (const auto& c : cases) {
    app::TCommandLine line;
    std::string error;
    EXPECT_EQ(Read(c.Command, c.Args, line, error), c.Error.empty()) << c.Args.front();
    EXPECT_EQ(error, c.Error) << c.Args.front();
  }
}

TEST(CommandLine, ValuesLandWhereTheCommandReadsThem) {
  std::string error;
  app::TCommandLine window;
  ASSERT_TRUE(Read(command_window,
                   {"--headless", "--overwrite", "--save-as", "a.atr", "--open=b.atr",
                    "--no-picture", "--resume", "--retries", "3", "--config", "p.ini"},
                   window, error))
      << error;
  EXPECT_TRUE(window.Headless && window.Overwrite && window.OverwriteGiven);
  EXPECT_EQ(window.SaveAs, "a.atr");
  EXPECT_EQ(window.Open, "b.atr");
  EXPECT_TRUE(window.Rescue.NoPicture && window.Rescue.Resume);
  EXPECT_FALSE(window.Rescue.NoReport || window.Rescue.Json || window.Help || window.Version);
  EXPECT_EQ(window.Rescue.Retries, 3);
  EXPECT_EQ(window.Config, "p.ini");

  app::TCommandLine rescue;
  ASSERT_TRUE(Read(command_rescue,
                   {"--out", "a.atr", "--drive=3", "--overwrite", "no", "--series", "--speed",
                    "standard", "--no-report", "--report-json", "--interface", "virtual"},
                   rescue, error))
      << error;
  EXPECT_EQ(rescue.Out, "a.atr");
  EXPECT_EQ(rescue.Drive, 3);
  EXPECT_TRUE(rescue.OverwriteGiven);
  EXPECT_FALSE(rescue.Overwrite);
  EXPECT_TRUE(rescue.Series && rescue.SpeedGiven && rescue.Rescue.NoReport && rescue.Rescue.Json);
  EXPECT_EQ(rescue.Speed.Mode, sio::TSpeedChoice::choose_standard);
  EXPECT_EQ(rescue.Interface, "virtual");

  app::TCommandLine write;
  ASSERT_TRUE(Read(command_write, {"-", "--verify", "--drive", "4", "--speed=7", "--verbose"},
                   write, error))
      << error;
  EXPECT_EQ(write.Image, "-");
  EXPECT_TRUE(write.Write.Verify && write.Verbose);
  EXPECT_FALSE(write.Write.Format);
  EXPECT_EQ(write.Drive, 4);
  EXPECT_EQ(write.Speed.Divisor, 7);
}

// The options before a command's word are passed by with their values, so that a value that
// happens to be a command's word is not taken for the command.
TEST(CommandLine, TheCommandIsFoundAfterTheOptionsBeforeIt) {
  const struct {
    std::vector<std::string> Args;
    int At;  // 0: no command
    app::TCommandSet Command;
  } cases[] = {
      {{"rescue", "-o", "x.atr"}, 1, command_rescue},
      {{"--interface", "virtual", "rescue", "-o", "x.atr"}, 3, command_rescue},
      {{"--interface=virtual", "--verbose", "write", "a.atr"}, 3, command_write},
      {{"--overwrite", "yes", "ls", "a.atr"}, 3, app::command_ls},
      {{"--overwrite", "extract", "a.atr"}, 2, app::command_extract},
      {{"--config", "rescue"}, 0, command_window},
      {{"-o", "write", "rescue"}, 3, command_rescue},
      {{"--", "rescue"}, 0, command_window},
      {{"stray", "rescue"}, 0, command_window},
      {{"--headless"}, 0, command_window},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.Args;
    args.insert(args.begin(), "pelmo");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    app::TCommandSet command = command_window;
    EXPECT_EQ(app::CommandAt(static_cast<int>(argv.size()), argv.data(), command), c.At)
        << c.Args.front();
    EXPECT_EQ(command, c.Command) << c.Args.front();
  }
}

// The usage lines are written by hand beside the option list the rows make: every option the
// list shows is in them, and every option they name is the command's.
TEST(CommandLine, EveryUsageLineNamesTheOptionsOfItsList) {
  const std::pair<app::TCommandSet, std::string> usages[] = {{command_rescue, app::RescueUsage()},
                                                             {command_write, app::WriteUsage()}};
  for (const auto& [command, usage] : usages) {
    std::istringstream lines(usage);
    std::string synopsis;
    for (std::string line; std::getline(lines, line) && (synopsis.empty() || line[0] == ' ');) {
      synopsis += line + "\n";
    }
    ASSERT_EQ(synopsis.rfind("Usage: pelmo ", 0), 0u) << synopsis;
    for (const app::TOptionRow& row : app::OptionRows()) {
      if ((row.Commands & command) == 0 || row.Help.empty()) continue;
      EXPECT_NE(synopsis.find(row.Name), std::string::npos) << row.Name << " in\n" << synopsis;
    }
    for (size_t at = synopsis.find("--"); at != std::string::npos;
         at = synopsis.find("--", at + 2)) {
      const std::string name = synopsis.substr(at, synopsis.find_first_of(" ]\n", at) - at);
      bool listed = false;
      for (const app::TOptionRow& row : app::OptionRows()) {
        listed = listed || ((row.Commands & command) != 0 && row.Name == name);
      }
      EXPECT_TRUE(listed) << name << " in\n" << synopsis;
    }
  }
}

}  // namespace
