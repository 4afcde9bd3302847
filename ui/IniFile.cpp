#include "ui/IniFile.h"

#include <cerrno>
#include <cstring>
#include <span>

#include "platform/Files.h"

namespace ui {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace

TIniFile::TLine TIniFile::ParseLine(std::string raw) {
  TLine line;
  line.Raw = std::move(raw);
  const std::string_view text = Trim(line.Raw);
  if (text.empty()) {
    line.Kind = line_blank;
  } else if (text.front() == ';') {
    line.Kind = line_comment;
  } else if (text.front() == '[' && text.back() == ']' && text.size() >= 2) {
    line.Kind = line_section;
    line.Name = std::string(Trim(text.substr(1, text.size() - 2)));
  } else if (const size_t eq = text.find('='); eq != std::string_view::npos) {
    line.Kind = line_key;
    line.Name = std::string(Trim(text.substr(0, eq)));
    line.Value = std::string(Trim(text.substr(eq + 1)));
  } else {
    line.Kind = line_other;
  }
  return line;
}

void TIniFile::SetText(std::string_view text) {
  Lines.clear();
  UseCrLf = false;
  // Some editors write the mark first; read as text, it would hide the first section.
  ByteOrderMark = text.starts_with(kByteOrderMark);
  if (ByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  bool first = true;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    if (end != std::string_view::npos && !raw.empty() && raw.back() == '\r') {
      raw.remove_suffix(1);
      if (first) UseCrLf = true;
    }
    first = false;
    Lines.push_back(ParseLine(std::string(raw)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

platform::TReadResult TIniFile::LoadFromFile(const std::string& path, std::string& error) {
  SetText({});
  std::vector<uint8_t> content;
  const platform::TReadResult result =
      platform::ReadRegularFile(path, kMaxFileBytes, content, error);
  if (result == platform::read_ok) {
    SetText(std::string_view(reinterpret_cast<const char*>(content.data()), content.size()));
  }
  return result;
}

std::string TIniFile::Text() const {
  const char* end = UseCrLf ? "\r\n" : "\n";
  std::string text(ByteOrderMark ? kByteOrderMark : std::string_view{});
  for (const TLine& line : Lines) {
    text += line.Raw;
    text += end;
  }
  return text;
}

bool TIniFile::SaveToFile(const std::string& path, std::string& error) const {
  // A rename would replace a file its owner made read-only; a write in place would not.
  if (!platform::MayReplace(path, error)) return false;
  const std::string text = Text();
  return platform::ReplaceFile(
      path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), error);
}

bool TIniFile::SectionExists(std::string_view section) const {
  for (const TLine& line : Lines) {
    if (line.Kind == line_section && SameName(line.Name, section)) return true;
  }
  return false;
}

std::optional<size_t> TIniFile::FindKey(std::string_view section, std::string_view key) const {
  bool inSection = false;
  for (size_t i = 0; i < Lines.size(); ++i) {
    const TLine& line = Lines[i];
    if (line.Kind == line_section) {
      inSection = SameName(line.Name, section);
    } else if (inSection && line.Kind == line_key && !line.Name.empty() &&
               SameName(line.Name, key)) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<std::string> TIniFile::ReadValue(std::string_view section,
                                               std::string_view key) const {
  if (auto index = FindKey(section, key)) return Lines[*index].Value;
  return std::nullopt;
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 const std::string& def) const {
  auto value = ReadValue(section, key);
  return value ? *value : def;
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  const auto value = ReadValue(section, key);
  if (!value || value->empty()) return def;
  std::string_view digits = *value;
  const bool negative = digits.front() == '-';
  if (digits.front() == '-' || digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return def;
  int64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return def;
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > int64_t{1} << 31) return def;
  }
  const int64_t result = negative ? -magnitude : magnitude;
  if (result > INT32_MAX || result < INT32_MIN) return def;
  return static_cast<int32_t>(result);
}

bool TIniFile::ReadBool(std::string_view section, std::string_view key, bool def) const {
  const auto value = ReadValue(section, key);
  if (!value || value->empty()) return def;
  return value->front() == '1';
}

void TIniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  if (auto index = FindKey(section, key)) {
    // Keep the key's own spelling; only the value changes.
    const std::string name = Lines[*index].Name;
    Lines[*index] = ParseLine(name + "=" + std::string(value));
    return;
  }
  const std::string newLine = std::string(key) + "=" + std::string(value);
  for (size_t i = 0; i < Lines.size(); ++i) {
    if (Lines[i].Kind != line_section || !SameName(Lines[i].Name, section)) continue;
    // After the section's last setting; comments and blanks that lead into the next section
    // stay with it.
    size_t insertAt = i + 1;
    for (size_t j = i + 1; j < Lines.size() && Lines[j].Kind != line_section; ++j) {
      if (Lines[j].Kind == line_key || Lines[j].Kind == line_other) insertAt = j + 1;
    }
    Lines.insert(Lines.begin() + static_cast<std::ptrdiff_t>(insertAt), ParseLine(newLine));
    return;
  }
  while (!Lines.empty() && Lines.back().Kind == line_blank) Lines.pop_back();
  if (!Lines.empty()) Lines.push_back(ParseLine(""));
  Lines.push_back(ParseLine("[" + std::string(section) + "]"));
  Lines.push_back(ParseLine(newLine));
}

void TIniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
  WriteString(section, key, std::to_string(value));
}

void TIniFile::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

}  // namespace ui
