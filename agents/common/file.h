#pragma once
// File helpers with errors in the agent's usual form: "open <path>: <reason>",
// the reason being the system's description in lower case ("no such file or
// directory", "permission denied", "is a directory").
#include <expected>
#include <string>
#include <string_view>

#include "agents/common/error.h"

namespace agent {

// The description of an errno value, starting in lower case, in the same words
// whichever C library the agent was linked with.
std::string errnoText(int err);
// "<op> <path>: <reason>"
Error osError(std::string_view op, std::string_view path, int err);
// Reads the whole file.
std::expected<std::string, Error> readFile(const std::string& path);

}  // namespace agent
