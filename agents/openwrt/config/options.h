#pragma once
// Command-line options: -config and -state, each as "-name value",
// "-name=value", "--name value" or "--name=value". Parsing stops at the first
// argument that is not an option, at "-" and after "--"; the last value given
// wins. -h, -help and --help ask for the usage listing.
#include <span>
#include <string>
#include <string_view>

namespace agent {

struct Options {
  std::string ConfigPath = "agent.json";
  std::string StatePath = "state.json";
};

struct ParsedOptions {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  Options options;
  std::string error;  // the error line, without its line feed, for Outcome::Error
};

// Parses the arguments after argument zero.
ParsedOptions parseOptions(std::span<const std::string_view> args);

// The usage listing, "Usage of <argv0>:" and one entry per option.
std::string usageText(std::string_view argv0);

}  // namespace agent
