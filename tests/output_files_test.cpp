// The files a run writes: an output is replaced whole and only after success,
// devices and links are written through and never removed, no output lands on
// an input or on another output, and write errors, signals and running out of
// memory leave the files as they were.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "driver/output_file.h"
#include "program_fixture.h"

namespace fs = std::filesystem;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces its sanitizers with these macros, while Clang is asked through __has_feature. That
// query sits in an #if of its own, since a preprocessor lacking __has_feature could not parse it.
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// How a child run is started.
struct Start {
  // At RLIM_INFINITY the child makes no setrlimit call and keeps the limit it inherits.
  rlim_t address_space = RLIM_INFINITY;  // bytes
  rlim_t file_size = RLIM_INFINITY;      // bytes; SIGXFSZ is then ignored, so writes fail with EFBIG
  // The value -1 means no change of user. Any other value serves as the group id too.
  uid_t user = static_cast<uid_t>(-1);   // run as this user (from root)
  bool ignore_hangup = false;            // as nohup starts it
};

// The defaults are also what Wait gives back when waitpid fails: not exited, with a status that is
// neither an exit status nor a signal number.
struct Ended {
  bool exited = false;
  // Read it together with `exited`: 15 is an exit status if that is true, and SIGTERM if it is
  // false.
  int status = -1;  // exit status, or the signal that ended it
  std::string out, err;
};

// Adds to ProgramTest a start without a shell, so that a test gets the program's own pid and can
// set limits, a user or an ignored signal for it. Spawn and Wait go in pairs, one child at a time,
// because every run writes to the same two log paths.
class OutputFiles : public ProgramTest {
 protected:
  // The logs lie outside dir_, so the base's remove_all does not reach them. Removing a log that
  // was never made is no error, which covers tests that only call Vesk.
  void TearDown() override {
    fs::remove(Log(".out"));
    fs::remove(Log(".err"));
    ProgramTest::TearDown();
  }
  // The child's output goes beside the test folder, not into it.
  std::string Log(const char* what) const { return dir_.string() + what; }

  // Starts the program in the test folder. Everything the child needs is
  // made before fork: a thread of the test may hold a lock of the allocator.
  pid_t Spawn(const std::vector<std::string>& args, const Start& how = {}) {
    const std::string out_path = Log(".out"), err_path = Log(".err"), folder = dir_.string();
    std::string program = VESK_BINARY;
    std::vector<std::string> copies = args;
    // These pointers lead into `program` and `copies`, so both strings and vector must stay
    // unchanged until execv.
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    // Below this line only the child runs. It leaves with _exit, so the buffers and exit handlers
    // copied from the test process are not run a second time; 127 differs from every status the
    // tests expect.
    if (pid != 0) return pid;
    if (chdir(folder.c_str()) != 0) _exit(127);
    // The logs are opened before the limits and the change of user, while the child still has the
    // test's own rights. The descriptors stay valid afterwards.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
    if (how.address_space != RLIM_INFINITY) {
      const rlimit limit = {how.address_space, how.address_space};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    if (how.file_size != RLIM_INFINITY) {
      // An ignored signal stays ignored across execv. With its default action SIGXFSZ would kill
      // the program before it could report the failed write.
      signal(SIGXFSZ, SIG_IGN);
      // The limit holds for the two log files too, so it has to leave room for the messages.
      const rlimit limit = {how.file_size, how.file_size};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    if (how.ignore_hangup) signal(SIGHUP, SIG_IGN);
    // The group goes first: once setuid has given up root, setgid would be refused.
    if (how.user != static_cast<uid_t>(-1) && (setgid(how.user) != 0 || setuid(how.user) != 0)) _exit(127);
    execv(program.c_str(), argv.data());
    _exit(127);
  }

  // Blocks until the child has ended and only then reads the logs, which are complete by that
  // time.
  Ended Wait(pid_t pid) {
    int raw = 0;
    Ended e;
    if (waitpid(pid, &raw, 0) != pid) return e;
    e.exited = WIFEXITED(raw);
    e.status = e.exited ? WEXITSTATUS(raw) : WIFSIGNALED(raw) ? WTERMSIG(raw) : -1;
    e.out = ReadPath(Log(".out"));
    e.err = ReadPath(Log(".err"));
    return e;
  }

  Ended Run(const std::vector<std::string>& args, const Start& how = {}) { return Wait(Spawn(args, how)); }

  // Takes a full path, unlike Read. A missing file gives an empty string; on a fifo it blocks
  // until a writer has come and the last one has closed.
  static std::string ReadPath(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // The temporary files left in a folder of the test.
  std::vector<std::string> Temporaries(const std::string& folder = ".") {
    // Looks only at the folder itself, not below it, so a test with outputs in several folders has
    // to ask for each.
    std::vector<std::string> found;
    for (const fs::directory_entry& e : fs::directory_iterator(dir_ / folder))
      if (e.path().filename().string().find(".vesk-") != std::string::npos) found.push_back(e.path().string());
    return found;
  }

  // symlink_status looks at the link itself, so a link replaced by a regular file is noticed, and
  // a dangling link still counts as one.
  bool IsLink(const std::string& name) { return fs::is_symlink(fs::symlink_status(dir_ / name)); }
  fs::file_type TypeOf(const std::string& name) { return fs::symlink_status(dir_ / name).type(); }
  // Follows links and strips the file type bits. If stat fails the result is 0, as `st` starts
  // zeroed.
  mode_t ModeOf(const std::string& name) {
    struct stat st = {};
    stat((dir_ / name).c_str(), &st);
    return st.st_mode & 07777;
  }
};

// Assembles to the single byte 0x90.
const char kOk[] = "nop\n";
// The first line is good and the second fails, so the error comes after some code has been
// assembled.
const char kBad[] = "nop\ndb 1/0\n";

// --- Replaced only after success -------------------------------------------

TEST_F(OutputFiles, FailedRunsKeepEveryOldFileAndSuccessReplacesThemWhole) {
  Write("ok.asm", kOk);
  Write("bad.asm", kBad);
  const std::vector<std::string> outputs = {"out.bin", "out.lst", "out.map", "out.d"};
  // Each file has its own old text, so contents that ended up under another name would show as
  // well.
  for (const std::string& name : outputs) Write(name, "old " + name);
  // These bits differ from those of a new file under the common umask 022 (0644), so the check of
  // kept permissions below can tell the two apart.
  fs::permissions(dir_ / "out.bin", fs::perms(0640));
  const std::vector<std::string> args = {"-q", "-o", "out.bin", "-l", "out.lst", "--map", "out.map", "-MD", "out.d"};
  // One run fails inside the source, the other because there is no source at all.
  for (const char* failing : {"bad.asm", "missing.asm"}) {
    std::vector<std::string> a = args;
    a.push_back(failing);
    Ended e = Run(a);
    EXPECT_EQ(e.status, 1) << failing << "\n" << e.out << e.err;
    for (const std::string& name : outputs) EXPECT_EQ(Read(name), "old " + name) << failing;
    EXPECT_EQ(Temporaries(), std::vector<std::string>{}) << failing;
  }
  // With --werror a warning fails the run the same way.
  Write("warn.asm", "db 300\n");
  std::vector<std::string> a = args;
  a.insert(a.end(), {"--werror", "warn.asm"});
  EXPECT_EQ(Run(a).status, 1);
  for (const std::string& name : outputs) EXPECT_EQ(Read(name), "old " + name);

  a = args;
  a.push_back("ok.asm");
  Ended e = Run(a);
  ASSERT_EQ(e.status, 0) << e.out << e.err;
  EXPECT_EQ(Read("out.bin"), "\x90");
  EXPECT_EQ(Read("out.d"), "out.bin: ok.asm\n");
  EXPECT_NE(Read("out.lst").find("nop"), std::string::npos);
  // The map has nothing to list here, yet it is replaced: its old text is gone.
  EXPECT_EQ(Read("out.map"), "");
  EXPECT_EQ(ModeOf("out.bin"), 0640u) << "a replaced output keeps its permissions";
  // The mask can only be read by setting it, so it is put back at once. The child inherits it:
  // with 022 a new file gets 0666 & ~022 = 0644.
  const mode_t mask = umask(0);
  umask(mask);
  // An existing listing would keep its own permissions, so it has to be gone for the default ones
  // to show.
  fs::remove(dir_ / "out.lst");
  EXPECT_EQ(Run(a).status, 0);
  EXPECT_EQ(ModeOf("out.lst"), 0666u & ~mask) << "a new output has the usual permissions";
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
}

// --- Links and devices ------------------------------------------------------

TEST_F(OutputFiles, SymbolicLinksAreWrittenThroughAndKept) {
  Write("ok.asm", kOk);
  Write("bad.asm", kBad);
  Write("victim.dat", "victim");
  Write("sub/far.bin", "far");
  fs::create_symlink("victim.dat", dir_ / "out.lnk");
  fs::create_symlink("sub/far.bin", dir_ / "sub2");  // a link to a link in another folder
  fs::create_directories(dir_ / "links");
  // A relative target counts from the folder of its link: links/chain.lnk leads to sub2 in the
  // test folder, and from there to sub/far.bin. Resolved from links/ instead, the last step would
  // miss the file.
  fs::create_symlink("../sub2", dir_ / "links/chain.lnk");
  // The target does not exist yet: a failed run must not create it, and a successful one must,
  // with the link kept.
  fs::create_symlink("made.bin", dir_ / "dangling.lnk");
  for (const char* link : {"out.lnk", "links/chain.lnk", "dangling.lnk"}) {
    // The failing runs go first, so the targets still hold their first contents when they are
    // checked below.
    EXPECT_EQ(Run({"-q", "-o", link, "bad.asm"}).status, 1) << link;
    EXPECT_TRUE(IsLink(link)) << link;
  }
  EXPECT_EQ(Read("victim.dat"), "victim");
  EXPECT_EQ(Read("sub/far.bin"), "far");
  EXPECT_FALSE(Exists("made.bin"));

  for (const char* link : {"out.lnk", "links/chain.lnk", "dangling.lnk"}) {
    Ended e = Run({"-q", "-o", link, "-l", std::string(link) + ".lst", "ok.asm"});
    EXPECT_EQ(e.status, 0) << link << "\n" << e.out << e.err;
    EXPECT_TRUE(IsLink(link)) << link;
  }
  EXPECT_EQ(Read("victim.dat"), "\x90");
  EXPECT_EQ(Read("sub/far.bin"), "\x90");
  EXPECT_EQ(Read("made.bin"), "\x90");
  EXPECT_TRUE(IsLink("sub2"));
  // A temporary file could stand beside a link or beside its target, so the folders of both are
  // searched.
  for (const char* folder : {".", "sub", "links"}) EXPECT_EQ(Temporaries(folder), std::vector<std::string>{});

  // A link to itself can never be resolved, which the system reports as ELOOP.
  fs::create_symlink("loop.lnk", dir_ / "loop.lnk");
  Ended e = Run({"-q", "-o", "loop.lnk", "ok.asm"});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.err, "loop.lnk: Too many levels of symbolic links\n");
  fs::create_directories(dir_ / "folder");
  fs::create_symlink("folder", dir_ / "folder.lnk");
  e = Run({"-q", "-o", "folder.lnk", "ok.asm"});
  EXPECT_EQ(e.err, "folder.lnk: Is a directory\n");
  // The run may leave neither an output nor a temporary file inside the folder the link names.
  EXPECT_TRUE(fs::is_empty(dir_ / "folder"));
}

TEST_F(OutputFiles, DevicesAreWrittenDirectlyAndNeverRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "mknod needs root";
  Write("ok.asm", kOk);
  Write("bad.asm", kBad);
  // Linux gives the null device the numbers 1, 3 and the full device 1, 7; every write to the
  // latter fails with ENOSPC. As nodes of the test folder they can be lost without harm to those
  // in /dev.
  ASSERT_EQ(mknod((dir_ / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(mknod((dir_ / "full").c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);
  fs::create_symlink("null", dir_ / "null.lnk");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* err;
  };
  // Errors in a source go to standard output, so `err` is empty for bad.asm. With "full" it is
  // empty as well: the run fails on the source and reports no write error.
  const Case cases[] = {
      {{"-o", "null", "bad.asm"}, 1, ""},
      {{"-o", "null", "ok.asm"}, 0, ""},
      {{"-o", "null.lnk", "bad.asm"}, 1, ""},
      {{"-o", "null.lnk", "-l", "null", "--map", "null", "ok.asm"}, 0, ""},  // a device may be named twice
      {{"-o", "full", "ok.asm"}, 1, "full: No space left on device\n"},
      {{"-o", "full", "bad.asm"}, 1, ""},
      {{"-l", "full", "ok.asm"}, 1, "full: No space left on device\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // With -q in front, args[2] is the name after the first option: {"-o", "null", "bad.asm"} is
    // labelled "null bad.asm".
    args.insert(args.begin(), "-q");
    Ended e = Run(args);
    const std::string what = args[2] + " " + args.back();
    EXPECT_EQ(e.status, c.status) << what << "\n" << e.out << e.err;
    EXPECT_EQ(e.err, c.err) << what;
    EXPECT_EQ(TypeOf("null"), fs::file_type::character) << what;
    EXPECT_EQ(TypeOf("full"), fs::file_type::character) << what;
    EXPECT_TRUE(IsLink("null.lnk")) << what;
    EXPECT_EQ(Temporaries(), std::vector<std::string>{}) << what;
  }
  // Only the case with "-l full" names no output and would make ok.bin by default.
  EXPECT_FALSE(Exists("ok.bin")) << "after a failed write the output is not put in place";
}

TEST_F(OutputFiles, FifosAndStandardOutputAreWrittenDirectly) {
  Write("ok.asm", "db 'fifo'\n");
  Write("bad.asm", kBad);
  ASSERT_EQ(mkfifo((dir_ / "pipe").c_str(), 0644), 0);
  for (const char* source : {"ok.asm", "bad.asm"}) {
    std::string got;
    // Opening a fifo waits for the other end, so the reader has to run beside the program. For
    // bad.asm too the program must open and close the pipe, or join would never return; `got` is
    // read only after join.
    std::thread reader([&] { got = ReadPath(dir_ / "pipe"); });
    Ended e = Run({"-q", "-o", "pipe", source});
    reader.join();
    EXPECT_EQ(got, std::string(source) == "ok.asm" ? "fifo" : "") << source;
    EXPECT_EQ(e.status, std::string(source) == "ok.asm" ? 0 : 1) << source;
    EXPECT_EQ(TypeOf("pipe"), fs::file_type::fifo) << source;
  }
  // Standard output, through a link like /dev/stdout (a pipe here, a file
  // below); an error leaves the link.
  fs::create_symlink("/proc/self/fd/1", dir_ / "stdout.lnk");
  // Vesk reads through popen, so descriptor 1 is a pipe here. /proc/self is resolved by the
  // process that opens the link, which makes it the program's own output.
  RunResult r = Vesk("-q -o stdout.lnk ok.asm");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "fifo");
  r = Vesk("-q -o stdout.lnk bad.asm");
  EXPECT_EQ(r.status, 1);
  // The message is all there is: no byte of the output came before it.
  EXPECT_EQ(r.out, "bad.asm:2: Attempted divide by 0\n");
  EXPECT_TRUE(IsLink("stdout.lnk"));
  Write("file.out", "longer old content");
  // The shell empties file.out before the program starts, and just the four bytes may be in it
  // afterwards.
  r = Vesk("-q -o stdout.lnk ok.asm >file.out");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(Read("file.out"), "fifo");
  EXPECT_EQ(Vesk("-q -o /dev/stdout ok.asm").out, "fifo");
  EXPECT_EQ(Temporaries(), std::vector<std::string>{});
}

// --- No output over an input or another output -------------------------------

TEST_F(OutputFiles, NoOutputLandsOnAnInputOrOnAnotherOutput) {
  Write("main.asm", "%include \"inc.asm\"\n");
  Write("inc.asm", "db 1\n%include \"sub/deep.inc\"\n");
  Write("sub/deep.inc", "db 2\n");
  // A second name for the same inode: comparing the paths as text, even tidied up, would not find
  // the clash.
  fs::create_hard_link(dir_ / "inc.asm", dir_ / "hard.asm");
  fs::create_symlink("sub/deep.inc", dir_ / "deep.lnk");
  Write("s.asm", "nop\n");
  struct Case {
    const char* args;
    const char* message;
  };
  // Each message gives a path as it was written, on the command line or in the %include. Without
  // -o the output takes the source's name, so s.asm clashes with a listing s.bin. Neither s.bin
  // nor new.txt exists beforehand, so these clashes are between files still to be made.
  const Case cases[] = {
      {"-o inc.asm main.asm", "the output inc.asm is the same file as the included file inc.asm"},
      {"-l inc.asm main.asm", "the listing (-l) inc.asm is the same file as the included file inc.asm"},
      {"--map inc.asm main.asm", "the map (--map) inc.asm is the same file as the included file inc.asm"},
      {"-MD sub/deep.inc main.asm", "the make rule (-MD) sub/deep.inc is the same file as the included file sub/deep.inc"},
      {"-o ./sub/../hard.asm main.asm", "the output ./sub/../hard.asm is the same file as the included file inc.asm"},
      {"-o deep.lnk main.asm", "the output deep.lnk is the same file as the included file sub/deep.inc"},
      {"-o main.asm main.asm", "the output main.asm is the same file as the source main.asm"},
      {"-o out.bin --map out.bin main.asm", "the output out.bin is the same file as the map (--map) out.bin"},
      {"-l s.bin s.asm", "the output s.bin is the same file as the listing (-l) s.bin"},
      {"-l new.txt -MD ./sub/../new.txt s.asm", "the make rule (-MD) ./sub/../new.txt is the same file as the listing (-l) new.txt"},
  };
  const std::string inc = Read("inc.asm"), deep = Read("sub/deep.inc"), main = Read("main.asm");
  for (const Case& c : cases) {
    RunResult r = Vesk(std::string("-q ") + c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_EQ(r.out, "vesk: " + std::string(c.message) + "; nothing is written\n") << c.args;
    EXPECT_EQ(Read("inc.asm"), inc) << c.args;
    EXPECT_EQ(Read("sub/deep.inc"), deep) << c.args;
    EXPECT_EQ(Read("main.asm"), main) << c.args;
    for (const char* output : {"main.bin", "s.bin", "out.bin", "new.txt"}) EXPECT_FALSE(Exists(output)) << c.args;
    EXPECT_TRUE(IsLink("deep.lnk"));
    EXPECT_EQ(Temporaries(), std::vector<std::string>{}) << c.args;
  }
  // The same source with four separate names is accepted; its two bytes come from the two levels
  // of includes.
  EXPECT_EQ(Vesk("-q -o out.bin -l out.lst --map out.map -MD out.d main.asm").status, 0);
  EXPECT_EQ(Read("out.bin"), "\x01\x02");
}

// --- Write errors ------------------------------------------------------------

TEST_F(OutputFiles, WriteErrorsNameThePathAndLeaveNoTemporaryFile) {
  Write("ok.asm", "times 5000 db 0\n");
  // This is the default output of the runs that name only a map or a listing; it must survive
  // their failures as well.
  Write("ok.bin", "old");
  // A folder that does not exist; one that cannot be written (for root, the
  // run is made as another user).
  Ended e = Run({"-q", "-o", "nowhere/ok.bin", "ok.asm"});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.err, "nowhere/ok.bin: No such file or directory\n");
  e = Run({"-q", "--map", "nowhere/ok.map", "ok.asm"});
  EXPECT_EQ(e.err, "nowhere/ok.map: No such file or directory\n");
  EXPECT_EQ(Read("ok.bin"), "old");

  fs::create_directories(dir_ / "ro");
  Write("ro/ok.bin", "old");
  // Without write permission on the folder no entry can be made or replaced in it. Root is not
  // held back by these bits, hence the other user below.
  fs::permissions(dir_ / "ro", fs::perms(0555));
  Start other;
  if (geteuid() == 0) {
    other.user = 65534;
    // The other user has to pass through the test folder to reach the source and ro/.
    fs::permissions(dir_, fs::perms(0755));
  }
  e = Run({"-q", "-o", "ro/ok.bin", "ok.asm"}, other);
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.err, "ro/ok.bin: Permission denied\n");
  e = Run({"-q", "-o", "ro/new.bin", "ok.asm"}, other);
  EXPECT_EQ(e.err, "ro/new.bin: Permission denied\n");
  EXPECT_EQ(Read("ro/ok.bin"), "old");
  EXPECT_EQ(Temporaries("ro"), std::vector<std::string>{});
  // Without this, TearDown could not empty the folder when the test runs as an ordinary user.
  fs::permissions(dir_ / "ro", fs::perms(0755));

  // A write that fails half way (the file size limit stands for a full disk):
  // the output, and the listing, which is written before it.
  std::string source = "times 5000 db 0\n";
  // The output comes to 5000 + 100 * 9 = 5900 bytes, well over the limit of 1000 set below, and
  // the many lines make the listing long too.
  for (int i = 0; i < 100; ++i) source += "db 1, 2, 3, 4, 5, 6, 7, 8, 9\n";
  Write("ok.asm", source);
  Write("ok.lst", "old");
  Start small;
  small.file_size = 1000;
  for (const char* option : {"-o", "-l"}) {
    // One side has to be a std::string, as == on two char pointers would compare addresses.
    const std::string name = option == std::string("-o") ? "ok.bin" : "ok.lst";
    e = Run({"-q", option, name, "ok.asm"}, small);
    EXPECT_TRUE(e.exited) << option;
    EXPECT_EQ(e.status, 1) << option;
    EXPECT_EQ(e.err, name + ": File too large\n") << option;
    EXPECT_EQ(Read("ok.bin"), "old") << option;
    EXPECT_EQ(Read("ok.lst"), "old") << option;
    EXPECT_EQ(Temporaries(), std::vector<std::string>{}) << option;
  }
}

// A large output's file is filled with zeros ahead by a thread while the run
// works; what is written then replaces them, and what is left over is cut.
TEST_F(OutputFiles, PreparedFilesHoldExactlyWhatIsWritten) {
  const std::string bytes(5000, 'x');
  // Nothing prepared, less than is written, exactly as much, and more: of 3 MiB (3145728 bytes)
  // the last 3140728 have to be cut.
  for (const uint64_t prepared : {uint64_t{0}, uint64_t{3}, uint64_t{5000}, uint64_t{3} << 20}) {
    const std::string path = (dir_ / "prepared.bin").string();
    Write("prepared.bin", "old");
    // Uses the class directly, in the order Open, Prepare, Write, Close, Commit. Open, Close and
    // Commit return 0 on success, Write returns true.
    vesk::OutputFile file;
    ASSERT_EQ(file.Open(path), 0);
    file.Prepare(prepared);
    EXPECT_TRUE(file.Write(bytes.data(), 1000));
    // The second write must go on at byte 1000, not after the zeros laid down ahead.
    EXPECT_TRUE(file.Write(bytes.data() + 1000, bytes.size() - 1000));
    EXPECT_EQ(file.Close(), 0);
    EXPECT_EQ(file.Commit(), 0);
    EXPECT_EQ(Read("prepared.bin"), bytes) << prepared;
    // Given up before its bytes, the file is gone with its zeros.
    vesk::OutputFile dropped;
    ASSERT_EQ(dropped.Open(path), 0);
    dropped.Prepare(prepared);
    // This may come while the zeros are still being written. The path keeps the bytes committed
    // above.
    dropped.Discard();
    EXPECT_EQ(Read("prepared.bin"), bytes) << prepared;
    EXPECT_EQ(Temporaries(), std::vector<std::string>{}) << prepared;
  }
}

// --- Signals and memory --------------------------------------------------------

TEST_F(OutputFiles, SignalsRemoveTheTemporaryFilesAndEndTheRun) {
  {
    // Large enough to be read ahead by threads of its own, and to take a while.
    std::ofstream big(dir_ / "big.asm", std::ios::binary);
    // Every line has its own label, which makes about 50 MB of source. The stream closes at the
    // end of the block, so the text is complete before the first run.
    for (int i = 0; i < 2000000; ++i) big << "l" << i << ": mov ax, [bx+" << i % 100 << "]\n";
  }
  struct Case {
    int signal;
    bool ignored;  // the run was started with the signal ignored
  };
  // SIGHUP comes twice: by default it ends the run, but a run started with it ignored must finish
  // as if nothing had been sent.
  for (const Case c : {Case{SIGTERM, false}, Case{SIGINT, false}, Case{SIGHUP, false}, Case{SIGHUP, true}}) {
    const std::string what = std::string(strsignal(c.signal)) + (c.ignored ? " (ignored)" : "");
    Write("big.bin", "old");
    Write("big.map", "old");
    Start how;
    how.ignore_hangup = c.ignored;
    const pid_t pid = Spawn({"-q", "--map", "big.map", "big.asm"}, how);
    // The temporary files stand from the start of the work.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // One temporary file for big.bin, the default output, and one for big.map. The deadline keeps
    // a run that never makes them from holding the test for good.
    while (Temporaries().size() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(Temporaries().size(), 2u) << what;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into the passes
    // The child has not been waited for, so its pid cannot have passed to another process even if
    // it has already ended.
    kill(pid, c.signal);
    Ended e = Wait(pid);
    if (c.ignored) {
      EXPECT_TRUE(e.exited) << what;
      EXPECT_EQ(e.status, 0) << what << "\n" << e.out << e.err;
      // The shortest form of this mov takes 2 bytes, so 2000000 of them need at least 4000000;
      // most have a displacement byte as well.
      EXPECT_GT(fs::file_size(dir_ / "big.bin"), 2000000u * 2) << what;
    } else {
      // The program has to die of the signal itself, so that its parent sees the cause. Cleaning
      // up and then calling exit would fail here.
      EXPECT_FALSE(e.exited) << what << ": status " << e.status << "\n" << e.out << e.err;
      EXPECT_EQ(e.status, c.signal) << what;
      EXPECT_EQ(Read("big.bin"), "old") << what;
      EXPECT_EQ(Read("big.map"), "old") << what;
    }
    EXPECT_EQ(Temporaries(), std::vector<std::string>{}) << what;
  }
}

TEST_F(OutputFiles, RunningOutOfMemoryIsReported) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
  Write("times.asm", "nop\ntimes 1000000000 db 0\n");
  {
    std::ofstream big(dir_ / "big.asm", std::ios::binary);
    for (int i = 0; i < 1000000; ++i) big << "l" << i << ": mov ax, [bx+" << i % 100 << "]\n";
  }
  // The place is optional, as memory may run out where no line is known: "times.asm:2: Out of
  // memory" and "Out of memory" both pass. regex_match covers the whole text, so nothing may stand
  // around the report.
  const std::regex report(R"(^((times|big)\.asm:[1-9][0-9]*: )?Out of memory\n$)");
  struct Case {
    const char* source;
    rlim_t megabytes;
  };
  // The 1000000000 bytes of times.asm cannot fit even in 256 MiB (268435456 bytes). In big.asm it
  // is the number of statements that fills the room.
  for (const Case c : {Case{"times.asm", 64}, Case{"times.asm", 256}, Case{"big.asm", 64}, Case{"big.asm", 96}}) {
    const std::string what = std::string(c.source) + " in " + std::to_string(c.megabytes) + " MiB";
    // The default output's name: "times.asm" is cut at its dot and becomes "times.bin".
    const std::string output = std::string(c.source).substr(0, std::string(c.source).find('.')) + ".bin";
    Write(output, "old");
    Start how;
    how.address_space = c.megabytes << 20;
    Ended e = Run({"-q", "-l", "out.lst", c.source}, how);
    // This run overwrites the logs of the one before, whose text Wait has already copied into `e`.
    Ended plain = Run({"-q", c.source}, how);
    for (const Ended* run : {&e, &plain}) {
      // An exception that nobody catches or a bad access would end the run by a signal instead.
      EXPECT_TRUE(run->exited) << what << ": ended by signal " << run->status << "\n" << run->err;
      EXPECT_EQ(run->status, 1) << what;
      EXPECT_TRUE(std::regex_match(run->out, report)) << what << "\n" << run->out;
      EXPECT_EQ(run->err, "") << what;
    }
    EXPECT_EQ(Read(output), "old") << what;
    EXPECT_FALSE(Exists("out.lst")) << what;
    EXPECT_EQ(Temporaries(), std::vector<std::string>{}) << what;
  }
}

}  // namespace
