// A test that runs the vesk binary in a folder of its own.
#pragma once
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

struct RunResult {
  // Stays -1 when the command did not exit normally.
  int status = -1;
  std::string out;
  std::string err;
};

// Names given to Write, Read and Exists count from dir_, which is also the working folder of Vesk.
class ProgramTest : public testing::Test {
 protected:
  void SetUp() override {
    // Process id, suite and test name together keep tests that run at the same time apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("vesk_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids recur, so a folder left by a broken-off run may have this name.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Write(const std::string& name, const std::string& text) {
    // Makes missing folders, so "sub/deep.inc" needs no preparation.
    std::filesystem::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name, std::ios::binary) << text;
  }
  std::string Read(const std::string& name) {
    // A missing file reads as empty; use Exists to tell the two apart.
    std::ifstream in(dir_ / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Follows links, so a dangling one counts as absent.
  bool Exists(const std::string& name) { return std::filesystem::exists(dir_ / name); }

  // Runs the vesk binary in the test folder; `args` is shell text.
  RunResult Vesk(const std::string& args) {
    // `args` stays unquoted, so it may hold redirections such as >file.out.
    std::string cmd = "cd '" + dir_.string() + "' && '" VESK_BINARY "' " + args + " 2>stderr.txt";
    RunResult r;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // The pipe is read to its end first; a child blocked on a full pipe would never finish.
    int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.err = Read("stderr.txt");
    std::filesystem::remove(dir_ / "stderr.txt");
    return r;
  }

  std::filesystem::path dir_;
};
