#pragma once
// Shared pieces of the fuzz targets: the checks that every byte the agent sends
// is one well-formed JSON value in valid UTF-8, and an in-memory file to hand
// the readers a real descriptor.
#include <sys/mman.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agents/common/base/utf8.h"
#include "agents/common/json/json_decode.h"

namespace agent::fuzz {

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Reports a broken property with the bytes it was seen on, then aborts so that
// libFuzzer keeps the input.
[[noreturn]] inline void fail(std::string_view what, std::string_view bytes) {
  std::fprintf(stderr, "FUZZ CHECK FAILED: %.*s\n  on %zu bytes: ", static_cast<int>(what.size()),
               what.data(), bytes.size());
  for (unsigned char c : bytes.substr(0, 400)) {
    if (c >= 0x20 && c < 0x7f && c != '\\')
      std::fputc(c, stderr);
    else
      std::fprintf(stderr, "\\x%02x", c);
  }
  std::fputc('\n', stderr);
  std::abort();
}

inline void require(bool ok, std::string_view what, std::string_view bytes) {
  if (!ok) fail(what, bytes);
}

inline bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    const utf8::Decoded d = utf8::Decode(s);
    if (d.cp == utf8::kInvalid) return false;
    s.remove_prefix(d.len);
  }
  return true;
}

// What goes on the wire: valid UTF-8, accepted by the agent's own syntax
// check and by Boost.JSON's strict parser.
inline void checkWireJSON(std::string_view json) {
  require(validUTF8(json), "encoded JSON is not valid UTF-8", json);
  if (auto valid = json::Validate(json); !valid)
    fail("encoded JSON fails the syntax check: " + valid.error().message(), json);
  boost::system::error_code ec;
  (void)boost::json::parse(json, ec);
  if (ec) fail("Boost.JSON rejects the encoded JSON: " + ec.message(), json);
}

// An anonymous in-memory file holding `bytes`, positioned at its start.
class MemFile {
 public:
  explicit MemFile(std::string_view bytes) {
    fd_ = ::memfd_create("fuzz", MFD_CLOEXEC);
    if (fd_ < 0) std::abort();
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) std::abort();
      done += static_cast<size_t>(n);
    }
    ::lseek(fd_, 0, SEEK_SET);
  }
  ~MemFile() { ::close(fd_); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace agent::fuzz
