#pragma once
// What the lists of known dumps in a folder (the INI's [Catalog] Dats) say of an image just
// written: the line the window's result screen shows.
// Trap: a list that cannot be read is told and passed by; the verdict is of the lists read.
#include <string>
#include <vector>

namespace app {

// "known dump: NAME" (the first entry that matches, by the file or its sector data) or "not in
// the lists: a new find"; empty when folder is empty or none of its lists could be read.
// problems gets one line for each list (or the folder) that could not be read.
std::string KnownDumpLine(const std::string& folder, const std::string& image,
                          std::vector<std::string>& problems);

}  // namespace app
