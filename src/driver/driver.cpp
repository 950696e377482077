#include "driver/driver.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "assembler/assembler.h"
#include "driver/error.h"
#include "driver/listing.h"
#include "driver/options.h"
#include "driver/state.h"
#include "driver/text.h"

namespace vesk {

namespace {

constexpr std::string_view kBanner =
    "VESK v0.55 - an assembler for 16-bit and 32-bit x86 system code\n"
    "Writes flat binaries: boot sectors, loaders, kernels\n"
    "Made by the vesk developers\n";

constexpr std::string_view kUsage = "\n\nUsage: vesk <source.asm>\n";
constexpr std::string_view kVersion = "VESK v0.55\n";

// Reads a whole file; on failure returns the system's error number. A read
// error (a directory) fails like an open error, and a file that never ends
// (a device such as /dev/zero) fails at kMaxSourceBytes with EFBIG.
int ReadWholeFile(const std::string& path, std::string& text) {
  errno = 0;
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (in == nullptr) return errno != 0 ? errno : ENOENT;
  text.clear();
  // Room for the whole file at once (the string would otherwise double its
  // way up to as much as twice the file's size).
  std::error_code ec;
  const uintmax_t expected = std::filesystem::file_size(path, ec);
  if (!ec && expected < kMaxSourceBytes) text.reserve(static_cast<size_t>(expected));
  char chunk[65536];
  int err = 0;
  for (;;) {
    size_t got = std::fread(chunk, 1, sizeof chunk, in);
    if (text.size() + got > kMaxSourceBytes) {
      err = EFBIG;
      break;
    }
    text.append(chunk, got);
    if (got < sizeof chunk) {
      if (std::ferror(in)) err = errno != 0 ? errno : EIO;
      break;
    }
  }
  std::fclose(in);
  if (err != 0) text.clear();
  return err;
}

}  // namespace

const SourceFile& LoadSource(const std::string& path) {
  auto it = g_state->files.find(path);
  if (it != g_state->files.end()) return it->second;
  SourceFile file;
  file.path = path;
  if (int err = ReadWholeFile(path, file.text); err != 0)
    throw FileError("Error opening " + path + "\n", path + ": " + std::strerror(err));
  g_state->files_read.push_back(path);
  return g_state->files.emplace(path, std::move(file)).first->second;
}

namespace {

bool SourceExists(const std::string& path) {
  if (g_state->files.count(path) != 0) return true;
  std::ifstream in(path, std::ios::binary);
  return static_cast<bool>(in);
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::string ResolveInclude(const std::string& name) {
  if (SourceExists(name) || (!name.empty() && name[0] == '/')) return name;
  std::string beside = DirectoryOf(g_state->source_path) + name;
  if (!DirectoryOf(g_state->source_path).empty() && SourceExists(beside)) return beside;
  for (const std::string& dir : g_state->include_dirs) {
    std::string candidate = dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
    if (SourceExists(candidate)) return candidate;
  }
  return name;
}

AssembleResult AssembleText(std::string_view source, const std::string& name, uint64_t max_output_bytes,
                            PassPath path) {
  ResetState();
  g_state->max_output_bytes = max_output_bytes;
  g_state->reassemble_all = path == PassPath::kObvious;
  g_state->files[name] = SourceFile{name, std::string(source)};
  return AssembleFile(name);
}

std::string OutputNameFor(const std::string& source) {
  size_t slash = source.find_last_of('/');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  size_t dot = source.find('.', name_start);
  return source.substr(0, dot == std::string::npos ? source.size() : dot) + ".bin";
}

namespace {

// Writes one of the run's report files; false (with the system's error text
// on the error stream) when it cannot be written.
template <typename Write>
bool WriteReport(const std::string& name, Write write) {
  std::ofstream file(name, std::ios::binary | std::ios::trunc);
  if (file) write(file);
  if (file) file.flush();
  if (!file) {
    int err = errno != 0 ? errno : EIO;
    std::cout.flush();
    std::cerr << name << ": " << std::strerror(err) << "\n";
    return false;
  }
  return true;
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec);
}

void PrintWarnings(const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings) *g_state->messages << w << "\n";
}

}  // namespace

int RunVesk(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  if (options.version) {
    std::cout << kVersion;
    return 0;
  }
  if (!options.quiet) std::cout << kBanner;
  if (options.help) {
    std::cout << HelpText();
    return 0;
  }
  if (!options.error.empty()) {
    std::cout << "\n\nvesk: " << options.error << "\nUsage: vesk [options] <source.asm> (vesk --help lists them)\n";
    return 1;
  }
  if (options.sources != 1) {
    std::cout << kUsage;
    return 1;
  }
  const std::string& source = options.source;
  const std::string output = options.output.empty() ? OutputNameFor(source) : options.output;
  // Writing a report over the source would destroy it before it is read.
  for (const std::string* name : {&output, &options.listing, &options.map, &options.depfile}) {
    if (!name->empty() && SameFile(*name, source)) {
      std::cout << "vesk: " << *name << " is the source file; it is not overwritten\n";
      return 1;
    }
  }
  std::FILE* out = std::fopen(output.c_str(), "wb");
  if (out == nullptr) {
    std::cout.flush();
    std::cerr << output << ": " << std::strerror(errno) << "\n";
    return 1;
  }
  auto discard_output = [&] {
    std::fclose(out);
    std::remove(output.c_str());
  };
  try {
    ResetState();
    g_state->include_dirs = options.include_dirs;
    g_state->defines = options.defines;
    g_state->listing.enabled = !options.listing.empty();
    AssembleResult result = AssembleFile(source);
    PrintWarnings(result.warnings);
    if (options.werror && !result.warnings.empty()) {
      discard_output();
      const bool one = result.warnings.size() == 1;
      std::cout << "vesk: " << result.warnings.size()
                << (one ? " warning, treated as an error" : " warnings, treated as errors") << " (--werror)\n";
      return 1;
    }
    if (!result.bytes.empty() && std::fwrite(result.bytes.data(), 1, result.bytes.size(), out) != result.bytes.size()) {
      int err = errno;
      discard_output();
      std::cerr << output << ": " << std::strerror(err) << "\n";
      return 1;
    }
    if (std::fclose(out) != 0) {
      std::remove(output.c_str());
      std::cerr << output << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    bool reports_written =
        (options.listing.empty() ||
         WriteReport(options.listing, [&](std::ostream& f) { WriteListing(f, source); })) &&
        (options.map.empty() || WriteReport(options.map, [](std::ostream& f) { WriteMap(f); })) &&
        (options.depfile.empty() ||
         WriteReport(options.depfile, [&](std::ostream& f) { WriteDependencies(f, output); }));
    if (!reports_written) {
      // The output would look up to date to make while its reports are missing.
      std::remove(output.c_str());
      return 1;
    }
    return 0;
  } catch (const AsmError& e) {
    discard_output();
    PrintWarnings(g_state->warnings);
    std::cout << e.what() << "\n";
  } catch (const FileError& e) {
    discard_output();
    PrintWarnings(g_state->warnings);
    std::cout << e.out_text();
    std::cout.flush();
    std::cerr << e.err_text() << "\n";
  }
  return 1;
}

}  // namespace vesk
