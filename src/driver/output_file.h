// The files a run writes: the output, the listing, the map and the make rule.
//
// Nothing is written under an output's name before the run has succeeded. An
// output that is a regular file, or that does not exist yet, is written into
// a temporary file in the folder of the file it names (after its symbolic
// links) and renamed over it at the end: an existing output is replaced whole
// or left as it was, and a symbolic link stays a link to the new file. A path
// that names something else, a device (/dev/null, /dev/stdout) or a FIFO, is
// opened for writing as it is, written at the end, and never removed.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace vesk {

// What makes two paths the same file: the device and inode of the file a
// path names (after its symbolic links) where there is one, else the path the
// file would be created under, made absolute.
struct FileIdentity {
  bool exists = false;
  bool regular = false;  // exists and is a regular file
  dev_t device = 0;
  ino_t inode = 0;
  std::string path;  // when it does not exist
};
FileIdentity IdentityOf(const std::string& path);
bool SameFile(const FileIdentity& a, const FileIdentity& b);

class OutputFile {
 public:
  OutputFile();
  ~OutputFile();  // discards what was not committed
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Gets ready to write `path`: creates the temporary file beside the file it
  // names, or opens the device. Returns 0, or the system's error number.
  int Open(const std::string& path);
  // Whether Open found no regular file to replace and writes the path itself.
  bool direct() const { return direct_; }

  // Has a thread give a temporary file `size` bytes of zeros, in the
  // background: the pages of a large output are then in place before it is
  // written (getting them is the larger part of a write here). The writes
  // after it wait for it and overwrite them; Close cuts what is left over.
  void Prepare(uint64_t size);

  // Writes bytes; false once a write has failed (error() tells why).
  bool Write(const void* data, size_t size);
  // A buffered stream into the file. Its failures raise exceptions: a failed
  // write std::ios_base::failure (error() tells why), anything else (running
  // out of memory) its own exception.
  std::ostream& Stream();

  // Writes what is buffered and closes the file; 0 or the error number.
  int Close();
  // Renames the temporary file over the output; 0 or the error number (the
  // temporary file is then removed).
  int Commit();
  // Removes the temporary file, if any; a device is only closed.
  void Discard();

  int error() const { return error_; }

 private:
  class Buffer;
  void FinishPreparing();

  std::string path_;    // as the user named it
  std::string target_;  // the file it names, after its symbolic links
  std::string temp_;    // the temporary file; empty when writing directly
  int fd_ = -1;
  int slot_ = -1;  // where the signal handler finds temp_
  bool direct_ = false;
  bool direct_regular_ = false;  // a regular file reached through /proc: cut to what was written
  int error_ = 0;
  uint64_t written_ = 0;
  uint64_t prepared_ = 0;  // zeros Prepare wrote (or is writing)
  std::thread preparing_;
  std::unique_ptr<Buffer> buffer_;
  std::unique_ptr<std::ostream> stream_;
};

// While one lives, SIGINT, SIGTERM, SIGHUP and SIGPIPE remove the temporary
// files of every OutputFile and then end the program with the signal's
// default action (its status tells the signal). A signal the program was
// started with ignored stays ignored.
class SignalCleanup {
 public:
  SignalCleanup();
  ~SignalCleanup();
  SignalCleanup(const SignalCleanup&) = delete;
  SignalCleanup& operator=(const SignalCleanup&) = delete;
};

// Blocks the signals above in the calling thread, so that they reach the
// main thread: called by the threads a pass starts.
void BlockCleanupSignals();

}  // namespace vesk
