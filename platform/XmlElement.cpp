#include "platform/Xml.h"

namespace platform {

const std::string* TXmlElement::Attribute(std::string_view name) const {
  for (const auto& [key, value] : Attributes) {
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace platform
