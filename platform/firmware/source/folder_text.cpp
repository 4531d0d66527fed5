// Fields and hexadecimal data of the server folder's text files.
#include <cstdio>

#include "firmware/firmware.h"

namespace fw {
namespace {

// Converts fields and binary data to and from the text of the server folder's files. Escaping and
// unescaping mirror each other, and both parsers share the digit lookup here, which takes either
// case and returns -1 for anything else. They build their result aside and store it only on
// success, so bad input leaves the output untouched.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string EscapeField(const std::string& field, bool blanks) {
  std::string out;
  for (char c : field) {
    // Unsigned, so bytes from 0x80 up do not look negative and get escaped as control bytes.
    const auto b = static_cast<unsigned char>(c);
    if (b < ' ' || b == '%' || b == 0x7F || (blanks && b == ' ')) {
      char escaped[4];
      snprintf(escaped, sizeof escaped, "%%%02X", b);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

bool UnescapeField(const std::string& text, std::string* field) {
  std::string out;
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be present, so "%4" at the end fails.
    const int high = i + 2 < text.size() ? HexDigit(text[i + 1]) : -1;
    const int low = high >= 0 ? HexDigit(text[i + 2]) : -1;
    if (low < 0) return false;
    out += static_cast<char>(high << 4 | low);
    // Skips the digits, so decoded text is not decoded again: "%2541" becomes "%41".
    i += 2;
  }
  *field = std::move(out);
  return true;
}

// Empty text is valid and gives no bytes.
bool ParseHexBytes(const std::string& text, std::vector<uint8_t>* out) {
  if (text.size() % 2) return false;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  *out = std::move(bytes);
  return true;
}

std::string HexBytes(const std::vector<uint8_t>& data) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string QuoteLine(const std::string& line) {
  constexpr size_t kShown = 80;
  std::string out = "\"";
  out.append(line, 0, kShown);
  out += line.size() > kShown ? "...\"" : "\"";
  return out;
}

}  // namespace fw
