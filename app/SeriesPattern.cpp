// The names of a series of images.
#include "app/SeriesPattern.h"

namespace app {

std::string TSeriesPattern::Name(uint32_t n) const {
  std::string number = std::to_string(n);
  if (number.size() < Width) number.insert(0, Width - number.size(), ZeroPad ? '0' : ' ');
  std::string name = Before;
  name += number;
  name += After;
  return name;
}

bool ReadSeriesPattern(const std::string& text, TSeriesPattern& pattern, std::string& error) {
  const auto refuse = [&error, &text](const std::string& why) {
    error = "--out " + text + ": " + why +
            " (a series needs one number in the name, like disk-%03d.atr)";
    return false;
  };
  const size_t percent = text.find('%');
  if (percent == std::string::npos) return refuse("no %d in the name");
  TSeriesPattern result;
  size_t at = percent + 1;
  if (at < text.size() && text[at] == '0') {
    result.ZeroPad = true;
    ++at;
  }
  if (at < text.size() && text[at] >= '1' && text[at] <= '9') {
    result.Width = static_cast<uint8_t>(text[at] - '0');
    ++at;
  }
  if (at >= text.size() || text[at] != 'd') {
    return refuse("\"" + text.substr(percent, at + 1 - percent) + "\" is not %d, %Nd or %0Nd");
  }
  if (result.ZeroPad && result.Width == 0) return refuse("%0d has no width");
  result.Before = text.substr(0, percent);
  result.After = text.substr(at + 1);
  if (result.After.find('%') != std::string::npos) return refuse("more than one % in the name");
  pattern = result;
  return true;
}

}  // namespace app
