// Writes the bash completion of pelmo(1) from the program's table of options (app/CommandLine.h):
// what each option's value completes to, and the options and the argument of each command.
// Usage: pelmo_mkcompletion OUT. Exit status 1, with a line on stderr, when two rows of one name
// complete differently (the shell completes a value by the option's name alone) or OUT cannot
// be written.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "sim/Options.h"

namespace {

using app::TOptionRow;

// The shell's words for one way of completing: the lines of a case arm, each indented.
std::string Completing(const TOptionRow& row, const std::string& indent) {
  const std::string words =
      "COMPREPLY=($(compgen -W '" + std::string(row.Words) + "' -- \"$cur\"))";
  switch (row.Completes) {
    case app::complete_image:
      return indent + "_filedir '@(atr|xfd)'\n";
    case app::complete_read_image:
      return indent + "_filedir '@(atr|xfd|atx)'\n";
    case app::complete_settings:
      return indent + "_filedir ini\n";
    case app::complete_folder:
      return indent + "_filedir -d\n";
    case app::complete_dat:
      return indent + "_filedir '@(dat|xml)'\n";
    case app::complete_interface:
      return indent + "_pelmo_interface\n";
    case app::complete_words:
      return indent + words + "\n";
    case app::complete_nothing:
      break;
  }
  return "";
}

bool SameCompletion(const TOptionRow& a, const TOptionRow& b) {
  return a.Value == b.Value && a.Completes == b.Completes && a.Words == b.Words;
}

bool IsOption(const TOptionRow& row) { return !row.Name.empty() && row.Name.front() == '-'; }

// The case arms over the word before the cursor: the options that take a value, those that
// complete alike in one arm. False when one name completes in two ways.
bool ValueArms(std::string& arms, bool& interface) {
  std::vector<const TOptionRow*> firsts;  // the first row of each name
  std::vector<std::vector<std::string_view>> names;
  for (const TOptionRow& row : app::OptionRows()) {
    if (!IsOption(row) || row.Value == app::value_none) continue;
    bool known = false;
    for (size_t i = 0; i < firsts.size(); ++i) {
      for (std::string_view name : names[i]) {
        if (name != row.Name) continue;
        known = true;
        if (!SameCompletion(*firsts[i], row)) {
          std::fprintf(stderr, "pelmo_mkcompletion: %.*s completes in two ways\n",
                       static_cast<int>(row.Name.size()), row.Name.data());
          return false;
        }
      }
    }
    if (known) continue;
    size_t arm = 0;
    while (arm < firsts.size() && !SameCompletion(*firsts[arm], row)) ++arm;
    if (arm == firsts.size()) {
      firsts.push_back(&row);
      names.emplace_back();
    }
    names[arm].push_back(row.Name);
    if (!row.Short.empty()) names[arm].push_back(row.Short);
  }
  for (size_t i = 0; i < firsts.size(); ++i) {
    const TOptionRow& row = *firsts[i];
    std::string pattern;
    for (std::string_view name : names[i])
      pattern += (pattern.empty() ? "" : " | ") + std::string(name);
    arms += "    " + pattern + ")\n";
    if (row.Value == app::value_yes_or_no) {
      // "--overwrite --verbose": a yes-or-no option's value may be left out.
      arms += "      if [[ $cur != -* ]]; then\n" + Completing(row, "        ") +
              "        return\n      fi\n";
    } else {
      arms += Completing(row, "      ") + "      return\n";
    }
    arms += "      ;;\n";
    interface = interface || row.Completes == app::complete_interface;
  }
  return true;
}

// The completion inside an --interface value: the kinds, then after "KIND:" (and a tty's
// device and ",") the kind's keys, after "KEY=" the key's words or a file. bash replaces only
// what follows the word's last ":" or "=", so that part is what it is offered.
std::string InterfaceFunction() {
  std::string kinds;
  for (const app::TOptionRow& row : app::OptionRows()) {
    if (row.Completes == app::complete_interface) kinds = std::string(row.Words);
  }
  std::string keys;
  std::string values;
  for (const app::TInterfaceKeys& kind : app::InterfaceKeys()) {
    const std::string name(kind.Kind);
    keys += "      " + name + ") keys='" + std::string(kind.Keys) + "' ;;\n";
    values += "      " + name + ":command) words='" + std::string(kind.Commands) + "' ;;\n";
  }
  std::string virtualKeys;
  std::string files;
  for (const sim::TKeyCompletion& key : sim::KeyCompletions()) {
    const std::string name(key.Name);
    virtualKeys += name + "= ";
    if (key.File) files += (files.empty() ? "" : "|") + std::string("virtual:") + name;
    if (!key.Words.empty()) values += "      virtual:" + name + ") words='" + key.Words + "' ;;\n";
  }
  keys += "      virtual) keys='" + virtualKeys + "acktimeout=' ;;\n";
  if (!files.empty()) values += "      " + files + ") file=1 ;;\n";
  return "_pelmo_interface() {\n"
         "  local head=${cur%\"${cur##*[:,]}\"} part=${cur##*[:,]} kind=${cur%%:*}\n"
         "  if [[ -z $head ]]; then\n"
         "    COMPREPLY=($(compgen -W '" +
         kinds +
         "' -- \"$cur\"))\n"
         "  elif [[ $head == tty: && $part == */* ]]; then\n"
         "    COMPREPLY=($(compgen -f -- \"$part\"))\n"
         "  elif [[ $head == tty: ]]; then\n"
         "    local devices=$(compgen -G '/dev/ttyUSB*'; compgen -G '/dev/ttyACM*'; compgen -G "
         "'/dev/rfcomm*')\n"
         "    # A bare name is the device of that name in /dev.\n"
         "    COMPREPLY=($(compgen -W \"$devices ${devices//\\/dev\\//}\" -- \"$part\"))\n"
         "  elif [[ $part == *=* ]]; then\n"
         "    local key=${part%%=*} words= file=\n"
         "    # A drive's key of the virtual interface may name D2 to D4 (d2.image=).\n"
         "    case $kind:${key#d[1-4].} in\n" +
         values +
         "    esac\n"
         "    if [[ -n $file ]]; then\n"
         "      COMPREPLY=($(compgen -f -- \"${part#*=}\"))\n"
         "    else\n"
         "      COMPREPLY=($(compgen -W \"$words\" -- \"${part#*=}\"))\n"
         "    fi\n"
         "    COMPREPLY=(\"${COMPREPLY[@]/#/$key=}\")\n"
         "  else\n"
         "    local keys=\n"
         "    case $kind in\n" +
         keys +
         "    esac\n"
         "    COMPREPLY=($(compgen -W \"$keys\" -- \"$part\"))\n"
         "  fi\n"
         "  COMPREPLY=(\"${COMPREPLY[@]/#/$head}\")\n"
         "  [[ ${#COMPREPLY[@]} == 1 && $COMPREPLY == *[:=,] ]] && compopt -o nospace\n"
         "  local broken=${cur%\"${cur##*[:=]}\"}\n"
         "  COMPREPLY=(\"${COMPREPLY[@]#\"$broken\"}\")\n"
         "}\n"
         "\n";
}

std::string Script(const std::string& arms, bool interface) {
  std::string commands;
  std::string lists;
  std::string arguments;
  for (const app::TCommandSet command : app::kCommands) {
    const std::string word(app::CommandWord(command));
    std::string options;
    for (const TOptionRow& row : app::OptionRows()) {
      if ((row.Commands & command) == 0) continue;
      if (IsOption(row)) {
        if (!row.Short.empty()) options += (options.empty() ? "" : " ") + std::string(row.Short);
        options += (options.empty() ? "" : " ") + std::string(row.Name);
      } else {
        arguments += "  elif [[ $command == " + word + " ]]; then\n" + Completing(row, "    ");
      }
    }
    if (!word.empty()) commands += (commands.empty() ? "" : " ") + word;
    lists +=
        "    " + (word.empty() ? std::string("''") : word) + ") options='" + options + "' ;;\n";
  }
  std::string pattern = commands;
  for (size_t at = pattern.find(' '); at != std::string::npos; at = pattern.find(' ', at + 3)) {
    pattern.replace(at, 1, " | ");
  }
  const std::string inside = interface ? InterfaceFunction() : "";
  return std::string(
             "# bash completion for pelmo(1), written by the build from the program's table of "
             "options\n") +
         inside +
         "_pelmo() {\n"
         "  local cur prev words cword split\n"
         "  # \"tty:/dev/tty\" and \"--interface=virtual:image=\" are one word, not three.\n"
         "  _init_completion -s -n : || return\n"
         "\n"
         "  case $prev in\n" +
         arms + "  esac\n" +
         "\n"
         "  local command= i\n"
         "  for ((i = 1; i < cword; i++)); do\n"
         "    case ${words[i]} in\n"
         "      " +
         pattern +
         ")\n"
         "        command=${words[i]}\n"
         "        break\n"
         "        ;;\n"
         "    esac\n"
         "  done\n"
         "  # After \"--\" every word is an argument.\n"
         "  local plain=\n"
         "  for ((i = 1; i < cword; i++)); do\n"
         "    [[ ${words[i]} == -- ]] && plain=1\n"
         "  done\n"
         "  local options\n"
         "  case $command in\n" +
         lists +
         "  esac\n"
         "  if [[ $cur == -* && -z $plain ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n" +
         arguments +
         "  elif [[ -n $command ]]; then\n"
         "    COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
         "  elif ((cword == 1)); then\n"
         "    COMPREPLY=($(compgen -W '" +
         commands +
         "' -- \"$cur\"))\n"
         "  fi\n"
         "} && complete -F _pelmo pelmo\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pelmo_mkcompletion OUT\n");
    return 1;
  }
  std::string arms;
  bool interface = false;
  if (!ValueArms(arms, interface)) return 1;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << Script(arms, interface);
  out.close();
  if (!out) {
    std::fprintf(stderr, "pelmo_mkcompletion: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
