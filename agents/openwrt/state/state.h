#pragma once
// The resume state: the byte offset reached in Suricata's EVE file, kept in a
// small JSON file across restarts. Neither call fails or logs: an unusable
// file reads as "nothing saved" (-1), and a failed save leaves the previous
// file in place. Not thread-safe; the process has one writer.
#include <cstdint>
#include <string>
#include <string_view>

namespace agent {

struct state {
  // Where the EVE follower continues; negative means nothing is saved, and the
  // follower then starts at the end of the file.
  std::int64_t SuricataOffset = -1;
};

// Reads the state file. The offset is the value of "suricata_offset" (name
// matched without regard to case) when the file is one well-formed JSON object
// and that member is an integer literal in the int64 range; -1 otherwise. The
// members are decoded in order into a record that starts at -1 and decoding
// errors are ignored, so with repeated members the last usable value counts: a
// later null, string or fraction leaves an earlier integer in place.
state loadState(const std::string& path);

// The same rules for the text of a state file.
state decodeState(std::string_view text);

// Writes "{\n  \"suricata_offset\": <n>\n}" to path + ".tmp" (created 0600),
// then renames it over `path`, so readers see the old or the new content whole.
// Returns whether `path` now holds it.
bool saveState(const std::string& path, const state& s);

// Keeps the state file in step with an offset that is set again and again (the
// EVE follower sets it every second): the file is written only when the offset
// differs from what it is known to hold, or when the file has gone, so an idle
// agent writes nothing (it looks the file up). A failed write is tried again at
// the next call, with the same offset too.
class StateWriter {
 public:
  // `held` is what the file holds now: loadState's offset (-1 for nothing
  // usable, which any offset then replaces).
  StateWriter(std::string path, std::int64_t held);
  void Set(std::int64_t offset);

 private:
  std::string path_;
  std::int64_t held_;
  bool known_;  // whether the file is known to hold held_
};

}  // namespace agent
