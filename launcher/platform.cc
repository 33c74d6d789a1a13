#include "launcher/platform.h"

std::string message_line(const char* title, const std::string& text) {
  std::string body = text;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.pop_back();
  return std::string(title) + ": " + body;
}
