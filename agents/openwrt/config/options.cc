/*
 * Parses the leading options of a command line into paths and an outcome that tells the caller
 * whether to go on, show help or report an error. Parsing stops at the first argument that is not
 * an option, so the span must not begin with the program name. The usage text is built separately.
 */
#include "agents/openwrt/config/options.h"

#include "agents/common/base/error.h"

namespace agent {

ParsedOptions parseOptions(std::span<const std::string_view> args) {
  ParsedOptions result;
  auto fail = [&](std::string line) {
    result.outcome = ParsedOptions::Outcome::Error;
    result.error = std::move(line);
    return result;
  };
  size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return fail(cat("bad flag syntax: ", arg));
    ++i;
    bool hasValue = false;
    std::string_view value;
    // Only the first equals sign splits: "-state=a=b" gives the value "a=b". "-config=" counts as
    // having an empty value, so the next argument is not consumed.
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    std::string* target = nullptr;
    if (name == "config") {
      target = &result.options.ConfigPath;
    } else if (name == "state") {
      target = &result.options.StatePath;
    } else if (name == "h" || name == "help") {
      result.outcome = ParsedOptions::Outcome::Help;
      return result;
    } else {
      return fail(cat("flag provided but not defined: -", name));
    }
    if (!hasValue) {
      if (i >= args.size()) return fail(cat("flag needs an argument: -", name));
      // Taken as it stands, even with a leading dash: "-config -state" sets ConfigPath to
      // "-state". A repeated option overwrites the earlier value.
      value = args[i++];
    }
    *target = std::string(value);
  }
  return result;
}

std::string usageText(std::string_view argv0) {
  return cat("Usage of ", argv0, ":\n", "  -config string\n",
             "    \tpath to agent config JSON (default \"agent.json\")\n", "  -state string\n",
             "    \tpath to resume-state JSON (default \"state.json\")\n");
}

}  // namespace agent
