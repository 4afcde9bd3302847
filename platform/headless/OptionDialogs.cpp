#include "platform/headless/OptionDialogs.h"

#include <filesystem>
#include <system_error>

#include "platform/Files.h"

namespace platform {

TOptionDialogs::TOptionDialogs(TDialogAnswers answers, std::FILE* out)
    : Answers(std::move(answers)), Out(out != nullptr ? out : stderr) {}

void TOptionDialogs::Line(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::fprintf(Out, "%s\n", line.c_str());
  std::fflush(Out);
}

bool TOptionDialogs::ExecuteSave(const TSaveDialogOptions& options, std::string& fileName) {
  if (Answers.SaveAs.empty()) return false;
  namespace fs = std::filesystem;
  std::error_code error;
  // A relative name is taken from the current folder, as the shell that gave it would.
  fs::path path = fs::absolute(PathOf(Answers.SaveAs), error).lexically_normal();
  if (error || !path.has_filename()) {
    Line(Answers.SaveAs + ": not a file name");
    return false;
  }
  if (!path.has_extension() && !options.DefaultExt.empty()) {
    const std::string& ext = options.DefaultExt;
    path += ext.front() == '.' ? ext : "." + ext;
  }
  if (options.PathMustExist && !fs::is_directory(path.parent_path(), error)) {
    Line(TextOf(path.parent_path()) + ": the folder does not exist");
    return false;
  }
  // A save dialog chooses a file; a folder of that name is no answer.
  if (fs::is_directory(path, error)) {
    Line(TextOf(path) + ": a folder, not a file");
    return false;
  }
  fileName = TextOf(path);
  return true;
}

bool TOptionDialogs::ExecuteOpen(const TOpenDialogOptions& /*options*/, std::string& fileName) {
  if (Open.empty()) return false;
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::path path = fs::absolute(fs::path(Open), error).lexically_normal();
  // An open dialog only ever chooses a file that is there.
  if (error || !fs::is_regular_file(path, error)) {
    Line(Open + ": no such file");
    return false;
  }
  fileName = path.string();
  return true;
}

TModalResult TOptionDialogs::Question(const std::string& caption, const std::string& message,
                                      TModalResult /*preferred*/) {
  const bool yes = Answers.Overwrite;
  if (!QuietAnswers) Line(caption + " " + message + " " + (yes ? "Yes" : "No"));
  return yes ? TModalResult::mrYes : TModalResult::mrNo;
}

void TOptionDialogs::ShowMessage(const std::string& text) { Line(text); }

void TOptionDialogs::ShowError(const std::string& text) { Line(text); }

}  // namespace platform
