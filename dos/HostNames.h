#pragma once
// THostNames: the names a disk's files get on the host when they are copied out. A disk may name
// a file anything (a "/", "..", control bytes, a name Windows keeps for a device); each name is
// made one plain name of one folder, and a name given already in a folder (in any letter case,
// as Windows and macOS compare them) gets a suffix: "GAME.COM", then "GAME_2.COM".
// Trap: the names are safe, the folders they go into are not: the caller still writes nothing
// through a link it finds there.
#include <map>
#include <set>
#include <string>

namespace dos {

// One name of the disk as a safe name of one folder: no "/" or "\", no control or non-ASCII
// byte, none of the characters Windows refuses, not "." or "..", no dot or space at its end,
// no device name of Windows; never empty.
std::string SafeName(const std::string& name);

class THostNames {
 public:
  // A new name in the folder at folder (its host path relative to the folder extracted into,
  // "" for that folder itself) for a file or folder the disk calls name.
  std::string Place(const std::string& folder, const std::string& name);

 private:
  // Per folder: the names taken, folded to one case.
  std::map<std::string, std::set<std::string>> Taken;
};

}  // namespace dos
