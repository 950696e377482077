#include "driver/driver.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <new>
#include <sstream>

#include "assembler/assembler.h"
#include "driver/error.h"
#include "driver/listing.h"
#include "driver/options.h"
#include "driver/output_file.h"
#include "driver/read_ahead.h"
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

const std::vector<uint8_t>& LoadBinary(const std::string& path) {
  auto it = g_state->binaries.find(path);
  if (it != g_state->binaries.end()) return it->second;
  std::string text;
  if (int err = ReadWholeFile(path, text); err != 0)
    ReportError("incbin: cannot read " + path + ": " + std::strerror(err));
  std::vector<std::string>& read = g_state->files_read;
  if (std::find(read.begin(), read.end(), path) == read.end()) read.push_back(path);
  return g_state->binaries.emplace(path, std::vector<uint8_t>(text.begin(), text.end())).first->second;
}

OpenedSource OpenSource(const std::string& path) {
  OpenedSource source;
  std::error_code ec;
  const bool regular = std::filesystem::is_regular_file(path, ec);
  const uintmax_t size = regular ? std::filesystem::file_size(path, ec) : 0;
  if (g_state->files.count(path) == 0 && !g_state->listing.enabled && regular && !ec && size < kMaxSourceBytes) {
    source.file.reset(std::fopen(path.c_str(), "rb"));
    if (source.file) {
      source.size = size;
      if (g_state->streamed_files.insert(path).second) g_state->files_read.push_back(path);
      return source;
    }
  }
  source.loaded = &LoadSource(path);
  return source;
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

AssembleResult AssembleText(std::string_view source, const std::string& name, const RunLimits& limits,
                            PassPath path) {
  ResetState();
  g_state->max_output_bytes = limits.output_bytes;
  g_state->max_expanded_lines = limits.expanded_lines;
  g_state->max_expanded_tokens = limits.expanded_tokens;
  g_state->reassemble_all = path == PassPath::kObvious;
  if (path == PassPath::kReadAhead) {
    g_state->reading_threads = 3;
    // (From one line a block to a few: how many the source's length says.)
    g_state->reading_block_bytes = 5 + source.size() % 64;
    g_state->reading_min_bytes = 0;
  } else if (path == PassPath::kRecords) {
    g_state->reading_threads = ReadingThreadsOfProcess();
  }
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

void PrintWarnings(const std::vector<std::string>& warnings) {
  for (const std::string& w : warnings) *g_state->messages << w << "\n";
}

// A file the run writes, in the order they are put in place: the output
// last, so that a run that fails on the way leaves no new output beside old
// reports (make would take it for up to date).
struct Written {
  const std::string* path;
  const char* what;  // for reports: "the listing (-l)"
  FileIdentity identity;
  OutputFile file;
};

// The report of a system error on a file: its name and the system's text.
int FileFailure(const std::string& path, int err) {
  std::cout.flush();
  std::cerr << path << ": " << std::strerror(err) << "\n";
  return 1;
}

// A clash between a file the run writes and another file; nothing is written.
int Clash(const Written& w, const std::string& other_what, const std::string& other) {
  std::cout << "vesk: " << w.what << " " << *w.path << " is the same file as " << other_what << " " << other
            << "; nothing is written\n";
  return 1;
}

void ReportOutOfMemory() {
  try {
    // Where a line was being assembled, if one was.
    std::string where;
    if (g_state->line_number > 0 && !g_state->source_path.empty()) where = CurrentPosition() + ": ";
    std::cout << where << "Out of memory\n";
  } catch (const std::bad_alloc&) {
    std::cout << "Out of memory\n";
  }
  std::cout.flush();
}

int Run(int argc, char** argv) {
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

  // While files are written, a signal removes the temporary ones.
  SignalCleanup cleanup;
  // Every file the run writes is compared with every file it reads and with
  // the others it writes, before anything is written. A device or a FIFO is
  // no file that writing could destroy, and may be named more than once.
  std::string source_map;  // [map ... FILE] in the source, once it is read
  std::vector<std::unique_ptr<Written>> written;
  auto plan = [&](const std::string& path, const char* what) {
    if (path.empty()) return;
    auto w = std::make_unique<Written>();
    w->path = &path;
    w->what = what;
    w->identity = IdentityOf(path);
    written.push_back(std::move(w));
  };
  plan(options.listing, "the listing (-l)");
  plan(options.map, "the map (--map)");
  plan(options.depfile, "the make rule (-MD)");
  plan(output, "the output");
  auto checked = [](const Written& w) { return !w.identity.exists || w.identity.regular; };
  const FileIdentity source_identity = IdentityOf(source);
  for (size_t i = 0; i < written.size(); ++i) {
    const Written& w = *written[i];
    if (!checked(w)) continue;
    if (source_identity.exists && SameFile(w.identity, source_identity)) return Clash(w, "the source", source);
    for (size_t j = 0; j < i; ++j)
      if (SameFile(w.identity, written[j]->identity)) return Clash(w, written[j]->what, *written[j]->path);
  }

  // The outputs are made ready: a missing or read-only folder is told
  // before the work.
  for (auto& w : written)
    if (int err = w->file.Open(*w->path); err != 0) return FileFailure(*w->path, err);
  try {
    ResetState();
    g_state->include_dirs = options.include_dirs;
    g_state->defines = options.defines;
    g_state->reassemble_all = options.assemble_all;
    if (!options.assemble_all) g_state->reading_threads = ReadingThreadsOfProcess();
    g_state->listing.enabled = !options.listing.empty();
    // The output's file gets ready while the passes run (and is forgotten
    // with them: the state outlives this run's files).
    for (auto& w : written)
      if (w->path == &output) g_state->expect_output = [&file = w->file](uint64_t size) { file.Prepare(size); };
    struct Forget {
      ~Forget() { g_state->expect_output = nullptr; }
    } forget;
    AssembleResult result = AssembleFile(source);
    // A map the source asks for ([map all FILE]) where the command line names none.
    if (options.map.empty() && !g_state->map_file.empty()) {
      source_map = g_state->map_file;
      plan(source_map, "the map ([map])");
      const Written& w = *written.back();
      if (checked(w)) {
        if (source_identity.exists && SameFile(w.identity, source_identity)) return Clash(w, "the source", source);
        for (size_t j = 0; j + 1 < written.size(); ++j)
          if (SameFile(w.identity, written[j]->identity)) return Clash(w, written[j]->what, *written[j]->path);
      }
      if (int err = written.back()->file.Open(source_map); err != 0) return FileFailure(source_map, err);
    }
    PrintWarnings(result.warnings);
    if (options.werror && !result.warnings.empty()) {
      const bool one = result.warnings.size() == 1;
      std::cout << "vesk: " << result.warnings.size()
                << (one ? " warning, treated as an error (--werror)\n" : " warnings, treated as errors (--werror)\n");
      return 1;
    }
    // The files included, known only now (files_read holds every file the
    // run read, the source first).
    for (const std::string& read : g_state->files_read) {
      const FileIdentity identity = IdentityOf(read);
      if (!identity.exists) continue;
      for (auto& w : written)
        if (checked(*w) && SameFile(w->identity, identity))
          return Clash(*w, read == source ? "the source" : "the included file", read);
    }
    // What was printed comes first where an output shares its stream.
    std::cout.flush();
    for (auto& w : written) {
      OutputFile& file = w->file;
      try {
        if (w->path == &output) {
          file.Write(result.bytes.data(), result.bytes.size());
        } else if (w->path == &options.listing) {
          WriteListing(file.Stream(), source);
        } else if (w->path == &options.map || w->path == &source_map) {
          WriteMap(file.Stream());
        } else {
          WriteDependencies(file.Stream(), output);
        }
      } catch (const std::ios_base::failure&) {
        // A failed write; its error is the file's.
        if (file.error() == 0) return FileFailure(*w->path, EIO);
      }
      if (int err = file.Close(); err != 0) return FileFailure(*w->path, err);
    }
    for (auto& w : written)
      if (int err = w->file.Commit(); err != 0) return FileFailure(*w->path, err);
    return 0;
  } catch (const AsmError& e) {
    PrintWarnings(g_state->warnings);
    std::cout << e.what() << "\n";
  } catch (const FileError& e) {
    PrintWarnings(g_state->warnings);
    std::cout << e.out_text();
    std::cout.flush();
    std::cerr << e.err_text() << "\n";
  }
  return 1;
}

}  // namespace

int RunVesk(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::bad_alloc&) {
    // The files the run writes are gone with the stack.
    ReportOutOfMemory();
    return 1;
  }
}

}  // namespace vesk
