#include "driver/options.h"

#include "symbols/symbol_table.h"

namespace vesk {

namespace {

constexpr std::string_view kHelp =
    "\n"
    "Usage: vesk [options] <source.asm>\n"
    "\n"
    "Assembles one source file into a flat binary: the bytes of the source in\n"
    "source order, with no header, no relocations and no symbols.\n"
    "\n"
    "Options:\n"
    "  -o FILE          write the output to FILE (default: the source's name up to\n"
    "                   its first \".\", then \".bin\", beside the source)\n"
    "  -l FILE          write a listing: line, address, bytes and source text\n"
    "  --map FILE       write every symbol with its value, sorted by value\n"
    "  -I DIR           search DIR for %include files (repeatable)\n"
    "  -D NAME[=VALUE]  define NAME as if by \"NAME equ VALUE\" (VALUE 1 if omitted)\n"
    "  -MD FILE         write a make rule \"OUTPUT: SOURCE INCLUDES...\" to FILE\n"
    "  -q               print no banner\n"
    "  --werror         treat warnings as errors\n"
    "  --assemble-all   assemble every statement again in every pass (slower: the\n"
    "                   plain way, which gives the same bytes, to check them by)\n"
    "  -h, --help       print this help and exit\n"
    "  --version        print the program name and version and exit\n"
    "  --               end of options: the next argument is the source\n";

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string_view HelpText() { return kHelp; }

Options ParseOptions(int argc, char** argv) {
  Options o;
  bool options_done = false;
  auto fail = [&o](std::string message) {
    if (o.error.empty()) o.error = std::move(message);
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
      if (o.sources++ == 0) o.source = std::string(arg);
      continue;
    }
    // The value of an option: the rest of this argument (-oFILE, --map=FILE)
    // or, when that is empty, the next argument.
    auto value = [&](std::string_view name, std::string_view attached, std::string& into) {
      if (!attached.empty()) {
        into = std::string(attached);
      } else if (i + 1 < argc) {
        into = argv[++i];
      } else {
        fail("option " + std::string(name) + " needs an argument");
        return false;
      }
      if (into.empty()) fail("option " + std::string(name) + " needs a non-empty argument");
      return !into.empty();
    };
    std::string v;
    if (arg == "--") {
      options_done = true;
    } else if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (arg == "--version") {
      o.version = true;
    } else if (arg == "-q") {
      o.quiet = true;
    } else if (arg == "--werror") {
      o.werror = true;
    } else if (arg == "--assemble-all") {
      o.assemble_all = true;
    } else if (arg == "-MD") {
      value("-MD", {}, o.depfile);
    } else if (arg == "--map" || StartsWith(arg, "--map=")) {
      value("--map", arg.size() > 5 ? arg.substr(6) : std::string_view{}, o.map);
    } else if (StartsWith(arg, "-o")) {
      value("-o", arg.substr(2), o.output);
    } else if (StartsWith(arg, "-l")) {
      value("-l", arg.substr(2), o.listing);
    } else if (StartsWith(arg, "-I")) {
      if (value("-I", arg.substr(2), v)) o.include_dirs.push_back(v);
    } else if (StartsWith(arg, "-D")) {
      if (!value("-D", arg.substr(2), v)) continue;
      size_t eq = v.find('=');
      std::string name = v.substr(0, eq);
      std::string def = eq == std::string::npos ? "1" : v.substr(eq + 1);
      if (name.empty() || !IsValidLabelName(name) || (name[0] >= '0' && name[0] <= '9')) {
        fail("-D " + v + ": \"" + name + "\" is not a valid name");
      } else if (def.find_first_not_of(" \t") == std::string::npos) {
        fail("-D " + v + ": the value is empty");
      } else {
        o.defines.push_back(name + " equ " + def);
      }
    } else {
      fail("unknown option " + std::string(arg));
    }
  }
  return o;
}

}  // namespace vesk
