#include "platform/PortOptions.h"

namespace platform {

bool ParsePortOptions(std::string_view spec, std::string_view kind, std::string_view missing,
                      TPortOptions& result, std::string& error) {
  const std::size_t comma = spec.find(',');
  const std::string_view port = spec.substr(0, comma);
  if (port.empty()) {
    error = missing;
    return false;
  }
  result.Port = port;
  result.ModemLines = true;
  std::string_view rest = comma == std::string_view::npos ? std::string_view() : spec;
  std::size_t next = comma;
  while (next != std::string_view::npos) {
    rest = rest.substr(next + 1);
    next = rest.find(',');
    const std::string_view option = rest.substr(0, next);
    const std::size_t equals = option.find('=');
    const std::string_view key = option.substr(0, equals);
    if (key != "command" || equals == std::string_view::npos) {
      error = "unknown " + std::string(kind) + " option \"" + std::string(option) +
              "\" (known: command=modem|none)";
      return false;
    }
    const std::string_view value = option.substr(equals + 1);
    if (value != "none" && value != "modem") {
      error = "bad value \"" + std::string(value) + "\" for the " + std::string(kind) +
              " option command (modem or none)";
      return false;
    }
    result.ModemLines = value == "modem";
  }
  return true;
}

}  // namespace platform
