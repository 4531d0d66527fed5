// Little-endian fields of the adapter's frames, descriptors and pages, read and written in place.
#pragma once

#include <cstdint>
#include <cstring>

namespace dev {
namespace ovx3 {

inline uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  memcpy(&v, p, 2);
  return v;
}
inline uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}
inline uint64_t Get64(const uint8_t* p) {
  uint64_t v;
  memcpy(&v, p, 8);
  return v;
}
inline void Put16(uint8_t* p, uint16_t v) { memcpy(p, &v, 2); }
inline void Put32(uint8_t* p, uint32_t v) { memcpy(p, &v, 4); }
inline void Put64(uint8_t* p, uint64_t v) { memcpy(p, &v, 8); }

}  // namespace ovx3
}  // namespace dev
