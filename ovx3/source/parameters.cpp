// The driver parameters StorPort hands to HwFindAdapter: "name=value" entries separated by
// semicolons.
#include <cstring>

#include "adapter.h"

namespace ovx3 {

// Scans the parameter string for numeric settings and stores them, most of them bounded, in the
// adapter extension. ReadDriverParameters asks ParseParameter for one key at a time, and each call
// rescans the string from its start, so the order of entries does not matter. A key that is absent
// or malformed leaves its adapter field as it was, so defaults have to be in place before the
// call.
static bool IsBlank(unsigned char c) { return c == ' ' || c == '\t'; }

static const char* SkipBlanks(const char* p) {
  while (IsBlank(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Just after the next semicolon, or null at the end of the string.
static const char* NextEntry(const char* p) {
  const char* semicolon = strchr(p, ';');
  return semicolon ? semicolon + 1 : nullptr;
}

static bool EndsValue(unsigned char c) { return c == 0 || c == ';' || IsBlank(c); }

// Takes the first entry for key that has a value; names are case-sensitive, and blanks around the
// name and the equals sign are skipped. For "dump = 0x1f; x=2" and key "dump" it yields 31. A null
// string, a missing key or a bad digit returns false with *value at 0.
bool ParseParameter(const char* string, const char* key, uint32_t* value) {
  *value = 0;
  size_t keyLength = strlen(key);
  if (!string || strlen(string) < keyLength) return false;
  const char* p = string;
  for (;;) {
    p = SkipBlanks(p);
    if (*p == 0) return false;
    const char* after = p + keyLength;
    bool named = strncmp(p, key, keyLength) == 0;
    if (named) after = SkipBlanks(after);
    if (!named || *after != '=') {
      // Another key, or this key's name continued (an entry "dumpx" is not "dump").
      p = NextEntry(p);
      if (!p) return false;
      continue;
    }
    p = SkipBlanks(after + 1);
    if (*p == 0) return false;
    if (*p == ';') {  // an empty value: look further
      ++p;
      continue;
    }
    uint32_t v = 0;
    // Only a lowercase 0x and lowercase digits are accepted: 0x1f is 31, but 0x1F is rejected.
    // Beyond eight digits the high ones are shifted out.
    if (p[0] == '0' && p[1] == 'x') {
      for (p += 2; !EndsValue(static_cast<unsigned char>(*p)); ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        uint32_t digit;
        if (c >= '0' && c <= '9')
          digit = c - '0';
        else if (c >= 'a' && c <= 'f')
          digit = c - 'a' + 10;
        else
          return false;  // malformed: the key counts as absent
        v = (v << 4) | digit;
      }
    } else {
      for (; !EndsValue(static_cast<unsigned char>(*p)); ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');  // wraps at 32 bits
      }
    }
    *value = v;
    return true;
  }
}

static uint16_t QueueDepthParameter(uint32_t v) {
  if (v < 128) return 128;
  return static_cast<uint16_t>(v > kQueueEntriesCeiling ? kQueueEntriesCeiling : v);
}

static uint16_t DeviceDepthParameter(uint32_t v) {
  if (v == 0) return 1;
  return static_cast<uint16_t>(v > 0xFFFF ? 0xFFFF : v);
}

void ReadDriverParameters(Ovx3AdapterExtension* adapter, const char* string) {
  uint32_t v;
  if (ParseParameter(string, "dump", &v) && v != 0) adapter->CrashDump = 1;
  if (ParseParameter(string, "ReqQEntries", &v)) adapter->RequestQueueDepth = QueueDepthParameter(v);
  if (ParseParameter(string, "RepQEntries", &v)) adapter->ReplyQueueDepth = QueueDepthParameter(v);
  // Values of 10 or less are ignored. The field holds ten times the parameter, so 30, if within
  // the ceiling, is stored as 300.
  if (ParseParameter(string, "defaulttimeout", &v) && v > 10) {
    if (v > kDefaultTimeoutCeiling) {
      adapter->DefaultTimeoutCapped = 1;  // bring-up says so
      v = kDefaultTimeoutCeiling;
    }
    adapter->AdminReplyTimeout = v * 10;
  }
  if (ParseParameter(string, "BlockSyncCache", &v)) adapter->BlockSyncCache = v != 0;
  // This reads CrashDump, so the "dump" entry has to be handled earlier in the method.
  if (ParseParameter(string, "MaxSGList", &v) && v > 16 && !adapter->CrashDump)
    adapter->MaxSgList = v > kMaxSgListCeiling ? kMaxSgListCeiling : v;
  if (ParseParameter(string, "MaxSASQueueDepth", &v)) adapter->MaxSasQueueDepth = DeviceDepthParameter(v);
  if (ParseParameter(string, "MaxSATAQueueDepth", &v)) adapter->MaxSataQueueDepth = DeviceDepthParameter(v);
  if (ParseParameter(string, "MaxNVMeQueueDepth", &v)) adapter->MaxNvmeQueueDepth = DeviceDepthParameter(v);
  if (ParseParameter(string, "MaxLDQueueDepth", &v)) adapter->MaxLdQueueDepth = DeviceDepthParameter(v);
  if (ParseParameter(string, "RTTraceBufferSize", &v) && v != 0) {
    // Capped first, then rounded up to a multiple of 4: 5 becomes 8, and 8 stays 8.
    if (v > kRuntimeTraceCeiling) v = kRuntimeTraceCeiling;
    adapter->RuntimeTraceSize = (v + 3) & ~3u;
  }
  if (ParseParameter(string, "DisableIOThrottle", &v) && v != 0) adapter->IoThrottleThreshold = 0xFFFF;
}

}  // namespace ovx3
