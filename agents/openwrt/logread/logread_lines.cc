#include "agents/openwrt/logread/logread_lines.h"

#include <optional>
#include <string_view>

namespace agent {

LogreadLineReader::LogreadLineReader(int fd, std::size_t initialSize, std::size_t maxSize)
    : source_(initialSize, maxSize) {
  source_.Start(fd);
}

namespace {

std::string_view dropCR(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

std::optional<std::string_view> LogreadLineReader::Next() {
  for (;;) {
    if (!lines_.empty()) {
      const std::size_t at = lines_.find('\n');  // every line of a block has its LF
      const std::string_view line = lines_.substr(0, at);
      lines_.remove_prefix(at + 1);
      return dropCR(line);
    }
    if (done_) return std::nullopt;
    if (auto block = source_.Read()) {
      if (source_.WouldBlock()) return std::nullopt;
      lines_ = *block;
      continue;
    }
    done_ = true;
    // The output ended: its last line may lack the LF.
    if (const std::string_view rest = source_.Rest(); !rest.empty()) return dropCR(rest);
    return std::nullopt;
  }
}
}  // namespace agent
