// Another place for an image that cannot be written where it was asked for.
#include "app/SaveFallback.h"

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/Files.h"

namespace app {

transfer::TWriteFailure AskForAnotherFile(platform::TDialogs& dialogs,
                                          platform::TSaveDialogOptions& saveDialog) {
  return [&dialogs, &saveDialog](const std::string& path, const std::string& error,
                                 std::string& next) {
    dialogs.ShowError("Unable to write file \"" + path + "\": " + error);
    for (;;) {
      if (dialogs.ExecuteSave(saveDialog, next)) return true;
      if (dialogs.Question("Discard ??", std::string("The image read from the disk is not saved.") +
                                             "\n\r" + "Discard it ?") ==
          platform::TModalResult::mrYes) {
        return false;
      }
    }
  };
}

transfer::TWriteFailure FallBackToOtherFiles(std::function<void(const std::string&)> say) {
  namespace fs = std::filesystem;
  auto tried = std::make_shared<std::vector<std::string>>();
  return [tried, say = std::move(say)](const std::string& path, const std::string& error,
                                       std::string& next) {
    // The candidates come from the first file that failed: the image's own name.
    if (tried->empty()) {
      const std::string partial = transfer::PartialPath(path);
      const bool isPartial = platform::PathOf(path).stem().extension() == ".partial";
      if (!isPartial) tried->push_back("?" + partial);
      std::error_code code;
      const fs::path folder = fs::temp_directory_path(code);
      const fs::path name = platform::PathOf(path).filename();
      for (int i = 0; !code && i < 1000; ++i) {
        // A name of its own in the temporary folder, never one that is there already.
        const std::string suffix = i == 0 ? "" : "-" + std::to_string(i);
        const fs::path candidate =
            folder / platform::PathOf("pelmo-" + platform::TextOf(name.stem()) + suffix +
                                      platform::TextOf(name.extension()));
        // Nothing there is what symlink_status reports with ENOENT: that name is free.
        std::error_code looked;
        const fs::file_status status = fs::symlink_status(candidate, looked);
        if (status.type() == fs::file_type::not_found) {
          tried->push_back("?" + platform::TextOf(candidate));
          break;
        }
        if (status.type() == fs::file_type::none) break;  // the folder cannot be looked into
      }
    }
    // Candidates not tried yet carry a "?"; each is tried once.
    for (std::string& candidate : *tried) {
      if (candidate.empty() || candidate.front() != '?') continue;
      candidate.erase(0, 1);
      std::string line = path;
      line += " cannot be written (";
      line += error;
      line += "); trying ";
      line += candidate;
      say(line);
      next = candidate;
      return true;
    }
    say(path + " cannot be written (" + error + ")");
    return false;
  };
}

}  // namespace app
