#pragma once
// Test support: whole-file reads and writes. A write is one write(2) call for
// the sizes tests use, so a follower reading the file at the same time sees
// an append whole or not at all. A write that fails fails the test. Header-only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// The file's bytes; empty when it cannot be read.
inline std::string readFileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The lines of a text, without their line feeds; a last line without one
// counts too.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

namespace detail {
inline void writeWith(const std::string& path, std::string_view data, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  ASSERT_GE(fd, 0) << "open " << path;
  const ssize_t n = ::write(fd, data.data(), data.size());
  ::close(fd);
  ASSERT_EQ(n, static_cast<ssize_t>(data.size())) << "write " << path;
}
}  // namespace detail

// Replaces the file's content (a new file gets mode 0644).
inline void writeFileText(const std::string& path, std::string_view data) {
  detail::writeWith(path, data, O_TRUNC);
}

// Adds to the end of the file, creating it when missing.
inline void appendFileText(const std::string& path, std::string_view data) {
  detail::writeWith(path, data, O_APPEND);
}

// Replaces the file's content and sets its mode (0755 for a script).
inline void writeFileMode(const std::string& path, std::string_view data, mode_t mode) {
  writeFileText(path, data);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << "chmod " << path;
}

}  // namespace testsupport
