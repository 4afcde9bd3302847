#pragma once
// The text after tty: or com: in --interface: a port, then options separated by commas.
#include <string>
#include <string_view>

namespace platform {

struct TPortOptions {
  std::string Port;
  bool ModemLines = true;  // command=modem (the default): COMMAND on a modem line; none: nowhere
};

// False with a one-line reason in error. kind ("tty", "com") names the interface in the
// reasons; missing is the reason when no port is given.
bool ParsePortOptions(std::string_view spec, std::string_view kind, std::string_view missing,
                      TPortOptions& result, std::string& error);

}  // namespace platform
