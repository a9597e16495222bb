#include "agents/common/base/image_pages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "agents/common/base/file.h"

namespace agent {
namespace {

int counter = 1;  // writable data: must keep what was written
const char kTable[] = "constants are read again from the file";

// The resident kB of this executable's mappings: read-only ones (code and
// constants) and writable ones; -1 when /proc cannot tell (an emulator).
struct Resident {
  long readOnly = 0;
  long writable = 0;
};
Resident resident() {
  char exe[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {-1, -1};
  exe[n] = '\0';
  std::ifstream smaps("/proc/self/smaps");
  Resident r;
  bool ours = false, writable = false, seen = false;
  for (std::string line; std::getline(smaps, line);) {
    std::istringstream in(line);
    std::string range, perms, offset, dev, inode, path;
    if (line.find('-') < line.find(' ') && (in >> range >> perms >> offset >> dev >> inode)) {
      std::getline(in >> std::ws, path);
      ours = path == exe;
      writable = perms.size() > 1 && perms[1] == 'w';
      seen = seen || ours;
      continue;
    }
    long kb = 0;
    if (ours && std::sscanf(line.c_str(), "Rss: %ld kB", &kb) == 1)
      (writable ? r.writable : r.readOnly) += kb;
  }
  if (!seen) return {-1, -1};
  return r;
}

TEST(ImagePages, GivesBackCodeAndConstantsAndKeepsData) {
  counter = 42;
  const Resident before = resident();
  EXPECT_GT(releaseImagePages(), 0u);
  const Resident after = resident();
  // Code, constants and data are all as they were.
  EXPECT_EQ(counter, 42);
  EXPECT_EQ(std::string(kTable), "constants are read again from the file");
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  if (before.readOnly <= 0 || after.readOnly < 0) GTEST_SKIP() << "no resident figures here";
  EXPECT_LT(after.readOnly, before.readOnly);
  EXPECT_GE(after.writable, before.writable);  // private data pages are never dropped
}

}  // namespace
}  // namespace agent
