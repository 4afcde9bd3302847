#include "platform/Resources.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <string>

#include "platform/Errors.h"
#include "resources/ResourceTable.h"

namespace platform {
namespace {

std::string Upper(std::string_view text) {
  std::string result(text);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return result;
}

std::mutex gHiddenMutex;
std::set<std::string>& Hidden() {
  static std::set<std::string> hidden;
  return hidden;
}

const TResourceEntry* Lookup(std::string_view name) {
  const std::string key = Upper(name);
  {
    std::lock_guard lock(gHiddenMutex);
    if (Hidden().count(key) != 0) return nullptr;
  }
  for (size_t i = 0; i < kResourceCount; ++i) {
    if (Upper(kResources[i].Name) == key) return &kResources[i];
  }
  return nullptr;
}

}  // namespace

std::span<const uint8_t> FindResource(std::string_view name) {
  const TResourceEntry* entry = Lookup(name);
  if (entry == nullptr) throw EResNotFound("Resource \"" + std::string(name) + "\" not found");
  return {entry->Data, entry->Size};
}

bool HasResource(std::string_view name) { return Lookup(name) != nullptr; }

void HideResource(std::string_view name, bool hidden) {
  std::lock_guard lock(gHiddenMutex);
  if (hidden) {
    Hidden().insert(Upper(name));
  } else {
    Hidden().erase(Upper(name));
  }
}

}  // namespace platform
