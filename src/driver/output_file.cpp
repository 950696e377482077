#include "driver/output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <streambuf>
#include <system_error>
#include <vector>

namespace vesk {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The temporary files a signal removes. A run has at most one of each of its
// four outputs; the rest is room for a caller that makes more.
constexpr size_t kSlots = 16;
std::atomic<const char*> g_temporaries[kSlots];
static_assert(std::atomic<const char*>::is_always_lock_free);

extern "C" void RemoveTemporariesAndDie(int signal) {
  for (std::atomic<const char*>& slot : g_temporaries)
    if (const char* path = slot.load(); path != nullptr) ::unlink(path);
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  // Delivered when the handler returns, which unblocks it.
  ::raise(signal);
}

sigset_t CleanupSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kSignals) sigaddset(&set, s);
  return set;
}

// Keeps the signals away while a temporary file and its slot change together.
class SignalsHeld {
 public:
  SignalsHeld() {
    const sigset_t set = CleanupSignals();
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

struct sigaction g_previous[std::size(kSignals)];

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The file `path` names after its symbolic links, found link by link (a
// missing target included, which is where the output is created), and
// whether a link on the way lies in /proc: those name open files, not paths
// (/dev/stdout leads to /proc/self/fd/1). 0 or the error number.
int FollowLinks(const std::string& path, std::string& target, bool& through_proc) {
  target = path;
  through_proc = false;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    if (hops == 40) return ELOOP;
    std::error_code ec;
    const std::string link = std::filesystem::read_symlink(target, ec).string();
    if (ec) return ec.value();
    if (target.rfind("/proc/", 0) == 0 || link.rfind("/proc/", 0) == 0) through_proc = true;
    target = !link.empty() && link[0] == '/' ? link : FolderOf(target) + link;
  }
}

}  // namespace

FileIdentity IdentityOf(const std::string& path) {
  FileIdentity id;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    id.exists = true;
    id.regular = S_ISREG(st.st_mode);
    id.device = st.st_dev;
    id.inode = st.st_ino;
    return id;
  }
  std::string target;
  bool through_proc = false;
  if (FollowLinks(path, target, through_proc) != 0) target = path;
  std::error_code ec;
  std::filesystem::path full = std::filesystem::weakly_canonical(std::filesystem::absolute(target, ec), ec);
  id.path = ec ? std::filesystem::absolute(target, ec).lexically_normal().string() : full.string();
  return id;
}

bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  if (a.exists != b.exists) return false;
  if (a.exists) return a.device == b.device && a.inode == b.inode;
  return a.path == b.path;
}

// Collects writes to hand them to the file in large pieces.
class OutputFile::Buffer : public std::streambuf {
 public:
  explicit Buffer(OutputFile& file) : file_(file), room_(size_t{1} << 16) {
    setp(room_.data(), room_.data() + room_.size());
  }
  bool Drain() {
    const size_t n = static_cast<size_t>(pptr() - pbase());
    setp(room_.data(), room_.data() + room_.size());
    return file_.Write(room_.data(), n);
  }

 protected:
  int_type overflow(int_type c) override {
    if (!Drain()) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return Drain() ? 0 : -1; }

 private:
  OutputFile& file_;
  std::vector<char> room_;
};

OutputFile::OutputFile() = default;

OutputFile::~OutputFile() { Discard(); }

int OutputFile::Open(const std::string& path) {
  path_ = path;
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return errno;
  if (exists && S_ISDIR(st.st_mode)) return EISDIR;
  bool through_proc = false;
  if (int err = FollowLinks(path, target_, through_proc); err != 0) return err;
  if (exists && (!S_ISREG(st.st_mode) || through_proc)) {
    // Opened now, so that a FIFO waits for its reader before the work, and
    // written only at the end.
    fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return errno;
    direct_ = true;
    direct_regular_ = S_ISREG(st.st_mode);
    return 0;
  }
  // The new file gets the old one's permissions, or those of a file created
  // under the process's umask.
  mode_t mode;
  if (exists) {
    mode = st.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  const std::string folder = FolderOf(target_);
  // (Within the length of a file name, whatever the output's is.)
  std::string name = target_.substr(folder.size(), 200);
  std::string temp = folder + "." + name + ".vesk-XXXXXX";
  {
    SignalsHeld held;
    for (size_t i = 0; i < kSlots && slot_ < 0; ++i)
      if (g_temporaries[i].load() == nullptr) slot_ = static_cast<int>(i);
    if (slot_ < 0) return EMFILE;
    fd_ = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd_ < 0) {
      slot_ = -1;
      return errno;
    }
    temp_ = std::move(temp);
    g_temporaries[slot_].store(temp_.c_str());
  }
  if (::fchmod(fd_, mode) != 0) {
    const int err = errno;
    Discard();
    return err;
  }
  return 0;
}

void OutputFile::Prepare(uint64_t size) {
  if (temp_.empty() || fd_ < 0 || preparing_.joinable() || written_ != 0) return;
  // Within the size the process may write (beyond it a write raises SIGXFSZ).
  rlimit limit;
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    size = std::min<uint64_t>(size, limit.rlim_cur);
  if (size == 0) return;
  prepared_ = size;
  const int fd = fd_;
  try {
    preparing_ = std::thread([fd, size] {
      BlockCleanupSignals();
      static constexpr char kZeros[size_t{1} << 16] = {};
      for (uint64_t at = 0; at < size;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof kZeros, size - at));
        const ssize_t done = ::pwrite(fd, kZeros, n, static_cast<off_t>(at));
        if (done < 0 && errno == EINTR) continue;
        // (A failure is the writes' to report, if they meet it too.)
        if (done <= 0) return;
        at += static_cast<uint64_t>(done);
      }
    });
  } catch (const std::system_error&) {
    prepared_ = 0;  // no thread: the writes get the pages themselves
  }
}

void OutputFile::FinishPreparing() {
  if (preparing_.joinable()) preparing_.join();
}

bool OutputFile::Write(const void* data, size_t size) {
  FinishPreparing();
  if (error_ != 0) return false;
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd_, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      error_ = errno;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
    written_ += static_cast<uint64_t>(n);
  }
  return true;
}

std::ostream& OutputFile::Stream() {
  if (stream_ == nullptr) {
    buffer_ = std::make_unique<Buffer>(*this);
    stream_ = std::make_unique<std::ostream>(buffer_.get());
    stream_->exceptions(std::ios_base::badbit);
  }
  return *stream_;
}

int OutputFile::Close() {
  FinishPreparing();
  if (buffer_ != nullptr && !buffer_->Drain()) return error_;
  if (error_ != 0) return error_;
  if ((direct_regular_ || prepared_ > written_) && ::ftruncate(fd_, static_cast<off_t>(written_)) != 0)
    return error_ = errno;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return error_ = errno;
  return 0;
}

int OutputFile::Commit() {
  if (temp_.empty()) return 0;
  int err = 0;
  {
    SignalsHeld held;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      err = errno;
      ::unlink(temp_.c_str());
    }
    g_temporaries[slot_].store(nullptr);
    slot_ = -1;
    temp_.clear();
  }
  return err;
}

void OutputFile::Discard() {
  FinishPreparing();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (temp_.empty()) return;
  SignalsHeld held;
  ::unlink(temp_.c_str());
  g_temporaries[slot_].store(nullptr);
  slot_ = -1;
  temp_.clear();
}

SignalCleanup::SignalCleanup() {
  struct sigaction action = {};
  action.sa_handler = RemoveTemporariesAndDie;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    ::sigaction(kSignals[i], nullptr, &g_previous[i]);
    if (g_previous[i].sa_handler != SIG_IGN) ::sigaction(kSignals[i], &action, nullptr);
  }
}

SignalCleanup::~SignalCleanup() {
  for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &g_previous[i], nullptr);
}

void BlockCleanupSignals() {
  const sigset_t set = CleanupSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace vesk
