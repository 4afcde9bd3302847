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
    case app::complete_interface:
      return indent + words + "\n" + indent + "[[ $COMPREPLY == *[:=] ]] && compopt -o nospace\n";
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
  std::string tty;
  if (interface) {
    tty =
        "  if [[ $cur == tty:* ]]; then\n"
        "    local devices=(/dev/ttyUSB* /dev/ttyACM* /dev/ttyS* /dev/rfcomm*)\n"
        "    COMPREPLY=($(compgen -P tty: -W \"${devices[*]}\" -- \"${cur#tty:}\"))\n"
        "    return\n"
        "  fi\n";
  }
  return "# bash completion for pelmo(1), written by the build from the program's table of "
         "options\n"
         "_pelmo() {\n"
         "  local cur prev words cword\n"
         "  _init_completion || return\n"
         "\n"
         "  case $prev in\n" +
         arms + "  esac\n" + tty +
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
         "  local options\n"
         "  case $command in\n" +
         lists +
         "  esac\n"
         "  if [[ $cur == -* ]]; then\n"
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
