#pragma once
// Test support: agentLog's lines while a capture lives, kept in a file rather
// than a pipe (a test that runs the loop on its own thread would have nobody
// to read a pipe while the loop writes). Lines() gives them without their
// "YYYY/MM/DD HH:MM:SS " stamps. Header-only; one capture at a time.
#include <cstdio>
#include <string>
#include <vector>

#include "agents/common/base/log.h"

namespace testsupport {

class LogFile {
 public:
  LogFile() : file_(std::tmpfile()) { agent::agentLog.SetOutput(::fileno(file_)); }
  ~LogFile() {
    agent::agentLog.SetOutput(1);
    std::fclose(file_);
  }
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  std::string Text() const {
    std::string text;
    char buf[4096];
    std::rewind(file_);
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) text.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return text;
  }
  std::vector<std::string> Lines() const {
    const std::string text = Text();
    std::vector<std::string> out;
    for (std::size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos;
         start = nl + 1)
      out.push_back(text.substr(start + 20, nl - start - 20));
    return out;
  }

 private:
  std::FILE* file_;
};

}  // namespace testsupport
