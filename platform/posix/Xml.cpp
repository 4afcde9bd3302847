#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <memory>

#include "platform/Xml.h"

namespace platform {
namespace {

std::string Text(const xmlChar* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

// libxml2 refuses a document deeper than its own limit (256 without XML_PARSE_HUGE); the walk
// stays within kMaxXmlDepth all the same.
bool Convert(const xmlNode* node, TXmlElement& out, int depth, std::string& error) {
  if (depth > kMaxXmlDepth) {
    error = "line " + std::to_string(xmlGetLineNo(node)) + ": elements nested more than " +
            std::to_string(kMaxXmlDepth) + " deep";
    return false;
  }
  out.Name = Text(node->name);
  out.Line = static_cast<int>(xmlGetLineNo(node));
  for (const xmlAttr* attribute = node->properties; attribute != nullptr;
       attribute = attribute->next) {
    xmlChar* value = xmlNodeListGetString(node->doc, attribute->children, 1);
    out.Attributes.emplace_back(Text(attribute->name), Text(value));
    xmlFree(value);
  }
  for (const xmlNode* child = node->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE) {
      if (!Convert(child, out.Children.emplace_back(), depth + 1, error)) return false;
    } else if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE) {
      out.Text += Text(child->content);
    }
  }
  return true;
}

// The first error of a parse: the one that says what is wrong (those after it follow from it).
struct TFirstError {
  bool Seen = false;
  int Line = 0;
  std::string Message;
};

void KeepFirstError(void* user, xmlErrorPtr error) {
  auto* context = static_cast<xmlParserCtxtPtr>(user);
  auto* first = static_cast<TFirstError*>(context->_private);
  if (first == nullptr || first->Seen || error == nullptr || error->level < XML_ERR_ERROR) return;
  first->Seen = true;
  first->Line = error->line;
  first->Message = error->message != nullptr ? error->message : "";
}

}  // namespace

bool ParseXml(std::span<const uint8_t> text, TXmlElement& root, std::string& error) {
  root = TXmlElement();
  if (text.size() > static_cast<size_t>(INT_MAX)) {
    error = "line 1: the document is too large";
    return false;
  }
  const std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> context(xmlNewParserCtxt(),
                                                                             xmlFreeParserCtxt);
  if (context == nullptr) {
    error = "line 1: the XML parser could not be made (no memory)";
    return false;
  }
  TFirstError first;
  context->_private = &first;
  context->userData = context.get();
  context->sax->serror = KeepFirstError;
  // Errors are ours to tell, once; nothing is fetched, no DTD entity is expanded.
  constexpr int kOptions =
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_BIG_LINES;
  const std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlCtxtReadMemory(context.get(), reinterpret_cast<const char*>(text.data()),
                        static_cast<int>(text.size()), nullptr, nullptr, kOptions),
      xmlFreeDoc);
  if (doc == nullptr || first.Seen || context->wellFormed == 0) {
    // One line: libxml2 puts some details on lines of their own ("Bytes: 0x8C ...").
    std::string message;
    for (const char c : first.Message) {
      const bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
      if (blank && (message.empty() || message.back() == ' ')) continue;
      message += blank ? ' ' : c;
    }
    while (!message.empty() && message.back() == ' ') message.pop_back();
    error = "line " + std::to_string(first.Line > 0 ? first.Line : 1) + ": " +
            (message.empty() ? "not well-formed XML" : message);
    return false;
  }
  const xmlNode* element = xmlDocGetRootElement(doc.get());
  if (element == nullptr) {
    error = "line 1: no element in the document";
    return false;
  }
  return Convert(element, root, 1, error);
}

}  // namespace platform
