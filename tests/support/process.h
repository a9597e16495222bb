/*
 * Starts a child with posix_spawn and lets a test watch it through files. The constructor prepares
 * arguments, environment and signal state and launches the program; out and err read the files
 * afresh on each call, so they work during the run and after it. wait polls for the end and stores
 * the status, which the destructor checks to decide whether the child must still be killed.
 */
#pragma once
// Test support: runs a program as a child process with its output in files.
// Header-only.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"

extern char** environ;

namespace testsupport {

struct ProcessOptions {
  std::vector<std::string> env;  // extra NAME=value entries, replacing inherited ones
  std::string cwd;
  // By default a child that reads its input sees end of file at once instead of sharing the test's
  // own input.
  std::string stdinPath = "/dev/null";

  static ProcessOptions InDir(std::string dir) {
    ProcessOptions o;
    o.cwd = std::move(dir);
    return o;
  }
  static ProcessOptions WithEnv(std::vector<std::string> env) {
    ProcessOptions o;
    o.env = std::move(env);
    return o;
  }
};

// A child process whose standard output and error go to files.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::string& outPath, const std::string& errPath,
          const ProcessOptions& opts = ProcessOptions())
      : outPath_(outPath), errPath_(errPath) {
    // The char pointers point into these strings, so the vector must be complete before they are
    // taken and must live until the spawn call.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    std::vector<std::string> env;
    // An inherited entry is dropped when an extra one has the same name before the equals sign:
    // PATH=/x replaces PATH=/bin but leaves PATHEXT.
    for (char** e = environ; *e; ++e) {
      std::string entry = *e;
      std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (auto& o : opts.env)
        if (o.substr(0, o.find('=')) == name) replaced = true;
      if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), opts.env.begin(), opts.env.end());
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in the order added. The files open before the change of directory, so
    // relative paths count from the test's directory, not from cwd.
    posix_spawn_file_actions_addopen(&fa, 0, opts.stdinPath.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Ignored signals and the signal mask survive exec, so both are reset; otherwise a child of a
    // runner that ignores or blocks SIGTERM would not end on it.
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    sigaddset(&def, SIGINT);
    sigaddset(&def, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &def);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, program.c_str(), &fa, &attr, cargv.data(), cenv.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }

  ~Process() {
    // Once reaped, the pid may belong to another process, so a stored status rules out the kill.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      wait(std::chrono::seconds(10));
    }
  }

  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status (or 128 + signal), or nullopt if it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    // A child can be reaped only once, so later calls answer from the stored status.
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      // Checked after the poll, so even a zero timeout looks once. A timeout stores nothing, and
      // wait can be called again.
      if (r < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string out() const { return readFileText(outPath_); }
  std::string err() const { return readFileText(errPath_); }

  // Waits until the standard output holds `text`.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    // The child's end is not noticed here: if it exits without printing the text, the full timeout
    // passes.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (out().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  std::string outPath_, errPath_;
  std::optional<int> status_;
};

// Removes the "YYYY/MM/DD HH:MM:SS " prefix of every log line.
inline std::vector<std::string> logMessages(const std::string& out) {
  // The prefix takes 20 characters: 10 for the date, 8 for the time and two spaces. The cut goes
  // by length alone, and a shorter line stays whole.
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line.size() >= 20 ? line.substr(20) : line);
  return lines;
}

}  // namespace testsupport
