// Reading a secret (a password) from a person at a terminal.
//
// Threading: plain functions for a program's main thread; they use standard input and error.
#pragma once

#include <optional>
#include <string>

namespace vod {

// Writes `prompt` to standard error and reads one line of standard input (without its line end).
// At a terminal the typed text is not echoed. nullopt when standard input has ended.
std::optional<std::string> readSecretLine(const char* prompt);

} // namespace vod
