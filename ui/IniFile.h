#pragma once
// TIniFile: an INI file held in memory line by line, so that a save keeps every section, key,
// comment and unreadable line the program does not know, in its place. Section and key names
// match without regard to case; blanks around names and values are trimmed; the first of
// duplicate sections or keys wins. A UTF-8 byte-order mark at the start is no part of the first
// line and is written back. Trap: the text is written back only by SaveToFile, whole.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Files.h"

namespace ui {

class TIniFile {
 public:
  TIniFile() = default;
  explicit TIniFile(std::string_view text) { SetText(text); }

  // The largest file LoadFromFile reads; an INI file of settings is a few hundred bytes.
  static constexpr size_t kMaxFileBytes = size_t{1} << 20;

  // Replaces the content with text. Lines end at LF; a CR before the LF is dropped.
  void SetText(std::string_view text);

  // Reads the regular file at path, of at most kMaxFileBytes, never blocking on a FIFO or a
  // device. read_missing when nothing is there: the content is empty, and error says why when
  // a link points nowhere. read_failed with a one-line reason in error when something is there
  // that cannot be read (a folder, a device, a file too large): the content is empty.
  platform::TReadResult LoadFromFile(const std::string& path, std::string& error);

  // The whole text: every line ended, with CR LF when the text read had CR LF at its first line,
  // after the byte-order mark when the text read began with one.
  std::string Text() const;

  // Replaces the file at path with Text() through a synced temporary file, following a link.
  // False with a one-line reason in error when that fails, or when the file there may not be
  // written; the old file is then left whole.
  bool SaveToFile(const std::string& path, std::string& error) const;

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
  enum TLineKind : uint8_t { line_blank, line_comment, line_section, line_key, line_other };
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
  bool ByteOrderMark = false;
};

}  // namespace ui
