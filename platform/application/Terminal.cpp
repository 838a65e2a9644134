/*
 * Prompts on standard error, which leaves standard output free for redirection, and switches
 * terminal echo off around a single getline.
 */
#include "platform/application/Terminal.h"

#include <cstdio>
#include <iostream>
#include <termios.h>
#include <unistd.h>

namespace vod {

std::optional<std::string> readSecretLine(const char* prompt) {
  std::fputs(prompt, stderr);
  std::fflush(stderr);
  bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  } else {
    terminal = false;
  }
  std::string line;
  bool read = static_cast<bool>(std::getline(std::cin, line));
  // Still true only when tcgetattr filled `saved`; otherwise restoring would apply a zeroed
  // termios to the terminal.
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    std::fputc('\n', stderr);
  }
  if (!read) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

} // namespace vod
