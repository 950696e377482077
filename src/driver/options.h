// The command line: vesk [options] SOURCE.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

struct Options {
  std::string source;
  std::string output;    // -o; empty: the name derived from the source
  std::string listing;   // -l
  std::string map;       // --map
  std::string depfile;   // -MD
  std::vector<std::string> include_dirs;  // -I, in order
  std::vector<std::string> defines;       // -D, as "NAME equ VALUE"
  bool quiet = false;    // -q: no banner
  bool werror = false;   // --werror
  bool assemble_all = false;  // --assemble-all
  bool help = false;     // -h, --help
  bool version = false;  // --version
  int sources = 0;       // source names given
  std::string error;     // what is wrong with the command line, if anything
};

// Reads the arguments after the program name. A wrong option or a missing
// option argument is described in `error`; the count of source names is
// left for the caller to judge.
Options ParseOptions(int argc, char** argv);

// The text of --help.
std::string_view HelpText();

}  // namespace vesk
