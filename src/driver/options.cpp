/*
 * Turns the argument list into an Options value in one pass from left to right, and holds the help
 * text. Nothing is printed and no file is opened here: a mistake becomes text in `error`, and
 * reading goes on after it, so options further along still take effect. Macro options become
 * directive lines, kept in the order given, since a later one may undo an earlier one.
 */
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
    "  -D NAME[=VALUE]  define the macro NAME as if by \"%define NAME VALUE\" (empty\n"
    "                   if VALUE is omitted) before the first line\n"
    "  -U NAME          undefine the macro NAME, as if by \"%undef NAME\"\n"
    "  -MD FILE         write a make rule \"OUTPUT: SOURCE INCLUDES...\" to FILE\n"
    "  -q               print no banner\n"
    "  --werror         treat warnings as errors\n"
    "  --assemble-all   assemble every statement again in every pass (slower: the\n"
    "                   plain way, which gives the same bytes, to check them by)\n"
    "  -h, --help       print this help and exit\n"
    "  --version        print the program name and version and exit\n"
    "  --               end of options: the next argument is the source\n";

// substr cuts the count to what is there, so an `s` shorter than the prefix compares unequal and
// needs no length check.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string_view HelpText() { return kHelp; }

Options ParseOptions(int argc, char** argv) {
  Options o;
  bool options_done = false;
  // The first mistake is the one kept; later ones may only follow from it.
  auto fail = [&o](std::string message) {
    if (o.error.empty()) o.error = std::move(message);
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // A lone "-" and an empty argument count as sources, not options. The first source is stored,
    // and the rest only raise the count.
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
        // Moves the loop's own index, so the argument taken is not read again as an option. It is
        // taken whatever it looks like: "-o -q" names the output "-q".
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
      // "--map" has 5 characters, and substr(6) would throw on it. "--map=" leaves an empty rest,
      // so the next argument is taken.
      value("--map", arg.size() > 5 ? arg.substr(6) : std::string_view{}, o.map);
    } else if (StartsWith(arg, "-o")) {
      value("-o", arg.substr(2), o.output);
    } else if (StartsWith(arg, "-l")) {
      value("-l", arg.substr(2), o.listing);
    } else if (StartsWith(arg, "-I")) {
      if (value("-I", arg.substr(2), v)) o.include_dirs.push_back(v);
    } else if (StartsWith(arg, "-D") || StartsWith(arg, "-U")) {
      // Macros, read in the order given before the source's first line.
      const std::string option(arg.substr(0, 2));
      // The error is already recorded by `value`.
      if (!value(option, arg.substr(2), v)) continue;
      const bool define = option == "-D";
      // Only the first "=" splits: "X=1=2" gives "%define X 1=2", and "X" alone gives "%define X".
      // For -U the whole value is the name.
      size_t eq = define ? v.find('=') : std::string::npos;
      std::string name = v.substr(0, eq);
      if (name.empty() || !IsValidLabelName(name) || (name[0] >= '0' && name[0] <= '9')) {
        fail(option + " " + v + ": \"" + name + "\" is not a valid name");
      } else if (define) {
        o.defines.push_back("%define " + name + (eq == std::string::npos ? "" : " " + v.substr(eq + 1)));
      } else {
        o.defines.push_back("%undef " + name);
      }
    } else {
      fail("unknown option " + std::string(arg));
    }
  }
  return o;
}

}  // namespace vesk
