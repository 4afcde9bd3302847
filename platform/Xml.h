#pragma once
// ParseXml: an XML document read whole into a tree of elements, through the system's XML parser
// (libxml2; XmlLite on Windows): what the lists of known dumps (Logiqx DAT files) are read with.
// Nothing outside the text is fetched: no network, no external DTD, no entity of a DTD expanded.
// Trap: a document nested deeper than kMaxXmlDepth elements is refused, not read.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

inline constexpr int kMaxXmlDepth = 256;

struct TXmlElement {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Attributes;  // in document order, UTF-8
  std::string Text;  // the character data directly inside it, entities replaced
  std::vector<TXmlElement> Children;
  int Line = 0;  // where it begins, from 1

  // The value of an attribute, or nullptr when it has none of that name.
  const std::string* Attribute(std::string_view name) const;
};

// Parses text (an XML document, UTF-8 or as its declaration says) into root, its outermost
// element. False with error "line N: what is wrong" for text that is not well-formed XML.
bool ParseXml(std::span<const uint8_t> text, TXmlElement& root, std::string& error);

}  // namespace platform
