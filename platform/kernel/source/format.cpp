// printf-style formatting with the conventions of the drivers' platform: l is 32 bits, I64 is
// 64 bits, h is 16 bits, %S is a wide (16-bit) text.
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/loop.h"

namespace kern {

// Walks the format once, copying plain text and turning each conversion into a host printf
// specification that snprintf renders. Flags, width and precision pass into that specification,
// while the size modifier decides how many bits are read from the argument list. Arguments are
// read in format order with no type check, so one mismatch can spoil the ones after it. The list
// is copied first, so the caller's own is not advanced.
std::string FormatDriverString(const char* format, va_list args) {
  std::string out;
  va_list ap;
  va_copy(ap, args);
  for (const char* p = format; *p;) {
    if (*p != '%') {
      out += *p++;
      continue;
    }
    const char* start = p++;
    if (*p == '%') {
      out += '%';
      ++p;
      continue;
    }
    std::string spec = "%";
    while (*p && strchr("-+ #0", *p)) spec += *p++;
    if (*p == '*') {
      // A negative width still works: -8 gives "%-8", left-aligned in 8 columns.
      spec += std::to_string(va_arg(ap, int));
      ++p;
    } else {
      while (*p >= '0' && *p <= '9') spec += *p++;
    }
    if (*p == '.') {
      spec += *p++;
      if (*p == '*') {
        spec += std::to_string(va_arg(ap, int));
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') spec += *p++;
      }
    }
    enum { kInt, kShort, kLong, kI64, kSizeT } width = kInt;
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      width = kI64;
      p += 3;
    } else if (p[0] == 'l' && p[1] == 'l') {
      width = kI64;
      p += 2;
    } else if (*p == 'l') {
      width = kLong;
      ++p;
    } else if (*p == 'h') {
      width = kShort;
      ++p;
    } else if (*p == 'z' || *p == 'I') {
      width = kSizeT;
      ++p;
    }
    // Stays on the terminator when the format ends early, so the loop stops.
    char conv = *p ? *p++ : 0;
    char buf[512];
    switch (conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o': {
        bool is_signed = conv == 'd' || conv == 'i';
        if (width == kI64 || width == kSizeT) {
          // For example, %08I64x becomes %08llx.
          spec += "ll";
          spec += conv;
          unsigned long long v = width == kI64 ? va_arg(ap, unsigned long long) : va_arg(ap, size_t);
          if (is_signed)
            snprintf(buf, sizeof buf, spec.c_str(), (long long)v);
          else
            snprintf(buf, sizeof buf, spec.c_str(), v);
        } else {
          spec += conv;
          unsigned v = va_arg(ap, unsigned);
          // 0xFFFF prints as -1 with %hd and as 65535 with %hu.
          if (width == kShort) v = is_signed ? (unsigned)(int)(short)v : (v & 0xFFFF);
          if (is_signed)
            snprintf(buf, sizeof buf, spec.c_str(), (int)v);
          else
            snprintf(buf, sizeof buf, spec.c_str(), v);
        }
        out += buf;
        break;
      }
      case 'c':
        spec += 'c';
        snprintf(buf, sizeof buf, spec.c_str(), va_arg(ap, int));
        out += buf;
        break;
      case 'p':
        snprintf(buf, sizeof buf, "%016llX", (unsigned long long)(uintptr_t)va_arg(ap, void*));
        out += buf;
        break;
      case 's': {
        const char* s = va_arg(ap, const char*);
        spec += 's';
        std::string text = s ? s : "(null)";
        // Measures first, so text longer than buf is not cut.
        int n = snprintf(nullptr, 0, spec.c_str(), text.c_str());
        std::string tmp(n + 1, '\0');
        snprintf(tmp.data(), tmp.size(), spec.c_str(), text.c_str());
        tmp.resize(n);
        out += tmp;
        break;
      }
      case 'S': {
        const uint16_t* w = va_arg(ap, const uint16_t*);
        if (!w) {
          out += "(null)";
        } else {
          // A surrogate pair gives two question marks.
          for (; *w; ++w) out += *w < 0x80 ? static_cast<char>(*w) : '?';
        }
        break;
      }
      default:
        // An unknown conversion is copied as written and takes no value argument.
        out.append(start, p);
        break;
    }
  }
  va_end(ap);
  return out;
}

}  // namespace kern
