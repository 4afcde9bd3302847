// The command line's options, read the same way by the program and by its commands.
#include "app/options.h"

#include <algorithm>

namespace app {
namespace {

bool IsKnownInterface(const std::string& spec) {
  if (spec == "libftdi" || spec == "d2xx" || spec == "virtual") return true;
  if (spec.rfind("virtual:", 0) == 0) return true;
  return spec.rfind("tty:", 0) == 0 && spec.size() > 4;
}

}  // namespace

bool ReadOptions(int argc, char** argv, std::initializer_list<std::string_view> takesValue,
                 const TOptionHandler& handle, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool hasValue = false;
    if (arg.rfind("--", 0) == 0) {
      const auto equals = arg.find('=');
      if (equals != std::string::npos) {
        value = arg.substr(equals + 1);
        arg.resize(equals);
        hasValue = true;
      }
    }
    const bool needsValue =
        std::find(takesValue.begin(), takesValue.end(), arg) != takesValue.end();
    if (needsValue && !hasValue) {
      if (i + 1 >= argc) {
        error = arg + " needs a value";
        return false;
      }
      value = argv[++i];
      hasValue = true;
    }
    if (!needsValue && hasValue) {
      error = arg + " takes no value";
      return false;
    }
    if (!handle(arg, value, error)) return false;
  }
  return true;
}

bool ReadInterface(const std::string& value, std::string& spec, std::string& error) {
  if (!IsKnownInterface(value)) {
    error = "bad value \"" + value +
            "\" for --interface (libftdi, d2xx, virtual[:OPTIONS] or tty:DEVICE[,OPTIONS])";
    return false;
  }
  spec = value;
  return true;
}

}  // namespace app
