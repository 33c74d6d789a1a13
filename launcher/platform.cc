/*
 * Formats message lines and shows errors under two fixed titles through the given Platform.
 */
#include "launcher/platform.h"

std::string message_line(const char* title, const std::string& text) {
  std::string body = text;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  return std::string(title) + ": " + body;
}

// The header's extern declarations give these const arrays external linkage.
const char kFatalTitle[] = "Fatal Error!";
const char kErrorTitle[] = "Error!";

void show_fatal(Platform& platform, const std::string& text) {
  platform.show_message(kFatalTitle, text);
}

void show_error(Platform& platform, const std::string& text) {
  platform.show_message(kErrorTitle, text);
}
