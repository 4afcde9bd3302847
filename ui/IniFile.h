#pragma once
// TIniFile: an INI file held in memory line by line, so that a save keeps every section, key,
// comment and unreadable line the program does not know, in its place. Section and key names
// match without regard to case; blanks around names and values are trimmed; the first of
// duplicate sections or keys wins. Trap: the text is written back only by SaveToFile, whole.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ui {

class TIniFile {
 public:
  TIniFile() = default;
  explicit TIniFile(std::string_view text) { SetText(text); }

  // Replaces the content with text. Lines end at LF; a CR before the LF is dropped.
  void SetText(std::string_view text);

  // Reads the file at path. A missing file reads as empty and gives true; a file that exists
  // but cannot be read leaves the content empty, gives false and describes why in error.
  bool LoadFromFile(const std::string& path, std::string& error);

  // The whole text: every line ended, with CR LF when the text read had CR LF at its first line.
  std::string Text() const;

  // Writes Text() to path in one piece. A file that cannot be opened for writing raises
  // platform::EFCreateError, a failing write or close platform::EWriteError.
  void SaveToFile(const std::string& path) const;

  bool SectionExists(std::string_view section) const;
  // The value of the first key of that name in the first section of that name that holds it.
  std::optional<std::string> ReadValue(std::string_view section, std::string_view key) const;

  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& def) const;
  // A decimal integer with an optional sign that fits 32 bits; anything else gives def.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;
  // A non-empty value is true when it begins with '1'; an empty or missing one gives def.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

  // Changes the key in place, or adds it at the end of its section, or adds the section (after
  // one empty line) at the end of the text.
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int32_t value);
  void WriteBool(std::string_view section, std::string_view key, bool value);

  bool CrLf() const { return UseCrLf; }
  void SetCrLf(bool crLf) { UseCrLf = crLf; }

 private:
  enum TLineKind { line_blank, line_comment, line_section, line_key, line_other };
  struct TLine {
    std::string Raw;
    TLineKind Kind = line_blank;
    std::string Name;   // section or key name, trimmed
    std::string Value;  // key value, trimmed
  };
  static TLine ParseLine(std::string raw);
  std::optional<size_t> FindKey(std::string_view section, std::string_view key) const;

  std::vector<TLine> Lines;
  bool UseCrLf = false;
};

}  // namespace ui
