// XmlLite, the system's own XML reader (xmllite.dll, in every Windows since Vista), loaded at run
// time: the MinGW toolchain has its header but no import library for it.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shlwapi.h>
#include <xmllite.h>
// clang-format on

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/Xml.h"
#include "platform/win32/Text.h"

namespace platform {
namespace {

using TCreateXmlReader = HRESULT(WINAPI*)(REFIID, void**, IMalloc*);

// IXmlReader's interface identifier, as its header declares it.
constexpr GUID kIidXmlReader = {
    0x7279fc81, 0x709d, 0x4095, {0xb6, 0x3d, 0x69, 0xfe, 0x4b, 0x0d, 0x90, 0x30}};

template <typename T>
struct TReleaser {
  T* Object = nullptr;
  ~TReleaser() {
    if (Object != nullptr) Object->Release();
  }
};

std::string Narrowed(const wchar_t* text, UINT length) {
  return text == nullptr ? std::string() : win32::Narrow(std::wstring(text, length));
}

std::string LineError(IXmlReader* reader, const std::string& what) {
  UINT line = 0;
  if (reader == nullptr || FAILED(reader->GetLineNumber(&line)) || line == 0) line = 1;
  return "line " + std::to_string(line) + ": " + what;
}

// XmlLite's errors are HRESULTs of its own: words for the common ones, the code for the rest.
std::string ReaderError(HRESULT code) {
  switch (static_cast<unsigned long>(code)) {
    case MX_E_INPUTEND:
      return "the document ends inside an element";
    case MX_E_ENCODING:
    case MX_E_ENCODINGSWITCH:
    case MX_E_ENCODINGSIGNATURE:
      return "an encoding that is not known or does not match the document";
    case WC_E_ELEMENTMATCH:
      return "an end tag does not match its start tag";
    case WC_E_UNIQUEATTRIBUTE:
      return "an attribute given twice";
    case WC_E_UNDECLAREDENTITY:
      return "an entity that is not known";
    case WC_E_ROOTELEMENT:
      return "a second root element";
    case WC_E_XMLCHARACTER:
      return "a character that XML does not allow";
    case SC_E_MAXELEMENTDEPTH:
      return "elements nested more than " + std::to_string(kMaxXmlDepth) + " deep";
    case SC_E_MAXENTITYEXPANSION:
      return "entities that expand too far";
    default:
      break;
  }
  char text[64];
  std::snprintf(text, sizeof text, "not well-formed XML (XmlLite error 0x%08lX)",
                static_cast<unsigned long>(code));
  return text;
}

// Whether the document is in UTF-8: no BOM of UTF-16, and no declaration of another encoding.
bool InUtf8(std::span<const uint8_t> text) {
  if (text.size() >= 2 &&
      ((text[0] == 0xFF && text[1] == 0xFE) || (text[0] == 0xFE && text[1] == 0xFF))) {
    return false;
  }
  const std::string head(text.begin(), text.begin() + std::min<size_t>(text.size(), 200));
  if (head.find("<?xml") != 0 && head.find("\xEF\xBB\xBF<?xml") != 0) return true;
  const size_t end = head.find("?>");
  const size_t at = head.find("encoding", 0);
  if (at == std::string::npos || (end != std::string::npos && at > end)) return true;
  const size_t quote = head.find_first_of("\"'", at);
  if (quote == std::string::npos) return true;
  std::string name = head.substr(quote + 1, 5);
  for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return name == "UTF-8";
}

// The line of the first byte that is no UTF-8, or 0 when every one is; not every XmlLite
// refuses them, as XML does.
int BadUtf8Line(std::span<const uint8_t> text) {
  int line = 1;
  for (size_t i = 0; i < text.size();) {
    const uint8_t c = text[i];
    if (c == '\n') ++line;
    const size_t length = c < 0x80             ? 1
                          : (c & 0xE0) == 0xC0 ? 2
                          : (c & 0xF0) == 0xE0 ? 3
                          : (c & 0xF8) == 0xF0 ? 4
                                               : 0;
    if (length == 0 || (length == 2 && c < 0xC2) || (length == 4 && c > 0xF4) ||
        i + length > text.size()) {
      return line;
    }
    for (size_t k = 1; k < length; ++k) {
      if ((text[i + k] & 0xC0) != 0x80) return line;
    }
    i += length;
  }
  return 0;
}

// XmlLite's reader over text: DTDs read but nothing they name fetched (no resolver), nesting
// bounded. False with the line that says why.
bool OpenReader(std::span<const uint8_t> text, TReleaser<IXmlReader>& reader,
                TReleaser<IStream>& stream, std::string& error) {
  static const TCreateXmlReader create = [] {
    const HMODULE module = ::LoadLibraryW(L"xmllite.dll");
    return module == nullptr ? nullptr
                             : reinterpret_cast<TCreateXmlReader>(reinterpret_cast<void*>(
                                   ::GetProcAddress(module, "CreateXmlReader")));
  }();
  if (create == nullptr) {
    error = "line 1: the system's XML reader (xmllite.dll) is not there";
    return false;
  }
  stream.Object = ::SHCreateMemStream(text.data(), static_cast<UINT>(text.size()));
  if (stream.Object == nullptr ||
      FAILED(create(kIidXmlReader, reinterpret_cast<void**>(&reader.Object), nullptr))) {
    error = "line 1: the system's XML reader could not be made (no memory)";
    return false;
  }
  reader.Object->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Parse);
  reader.Object->SetProperty(XmlReaderProperty_XmlResolver, 0);
  reader.Object->SetProperty(XmlReaderProperty_MaxElementDepth, kMaxXmlDepth);
  if (FAILED(reader.Object->SetInput(stream.Object))) {
    error = "line 1: the document cannot be read";
    return false;
  }
  return true;
}

// The element the reader stands on: its line, name and attributes.
bool ReadElement(IXmlReader* reader, TXmlElement& element, std::string& error) {
  UINT line = 0;
  reader->GetLineNumber(&line);
  element.Line = static_cast<int>(line);
  const wchar_t* name = nullptr;
  UINT length = 0;
  reader->GetLocalName(&name, &length);
  element.Name = Narrowed(name, length);
  for (HRESULT at = reader->MoveToFirstAttribute(); at == S_OK;
       at = reader->MoveToNextAttribute()) {
    const wchar_t* key = nullptr;
    UINT keyLength = 0;
    const wchar_t* value = nullptr;
    UINT valueLength = 0;
    reader->GetLocalName(&key, &keyLength);
    reader->GetValue(&value, &valueLength);
    std::string keyText = Narrowed(key, keyLength);
    // Not every XmlLite refuses an attribute given twice, as XML does.
    if (element.Attribute(keyText) != nullptr) {
      error = LineError(reader, "attribute " + keyText + " given twice");
      return false;
    }
    element.Attributes.emplace_back(std::move(keyText), Narrowed(value, valueLength));
  }
  reader->MoveToElement();
  return true;
}

// Every node of the document into root's tree: the elements open from the root down, the root
// the first one.
bool ReadTree(IXmlReader* reader, TXmlElement& root, std::string& error) {
  std::vector<TXmlElement*> open;
  bool rooted = false;
  XmlNodeType type = XmlNodeType_None;
  for (;;) {
    const HRESULT result = reader->Read(&type);
    if (result == S_FALSE) break;
    if (FAILED(result)) {
      error = LineError(reader, ReaderError(result));
      return false;
    }
    if (type == XmlNodeType_Element) {
      if (open.empty() && rooted) {
        error = LineError(reader, "a second root element");
        return false;
      }
      if (open.size() >= static_cast<size_t>(kMaxXmlDepth)) {
        error = LineError(reader,
                          "elements nested more than " + std::to_string(kMaxXmlDepth) + " deep");
        return false;
      }
      TXmlElement* element = open.empty() ? &root : &open.back()->Children.emplace_back();
      rooted = true;
      const bool empty = reader->IsEmptyElement() != FALSE;
      if (!ReadElement(reader, *element, error)) return false;
      if (!empty) open.push_back(element);
    } else if (type == XmlNodeType_EndElement) {
      if (!open.empty()) open.pop_back();
    } else if ((type == XmlNodeType_Text || type == XmlNodeType_CDATA) && !open.empty()) {
      const wchar_t* value = nullptr;
      UINT length = 0;
      reader->GetValue(&value, &length);
      open.back()->Text += Narrowed(value, length);
    }
  }
  if (!rooted) {
    error = "line 1: no element in the document";
    return false;
  }
  return true;
}

}  // namespace

bool ParseXml(std::span<const uint8_t> text, TXmlElement& root, std::string& error) {
  root = TXmlElement();
  if (text.size() > static_cast<size_t>(UINT_MAX / 2)) {
    error = "line 1: the document is too large";
    return false;
  }
  if (InUtf8(text)) {
    if (const int line = BadUtf8Line(text); line != 0) {
      error = "line " + std::to_string(line) + ": a byte that is no UTF-8";
      return false;
    }
  }
  TReleaser<IXmlReader> reader;
  TReleaser<IStream> stream;
  return OpenReader(text, reader, stream, error) && ReadTree(reader.Object, root, error);
}

}  // namespace platform
