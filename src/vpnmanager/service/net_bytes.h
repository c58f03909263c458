/*
 * Reads and writes 16- and 32-bit big-endian integers at a byte pointer, most significant byte
 * first; put32 writes two put16 halves, so put32(p, 0x01020304) stores 01 02 03 04.
 */
#pragma once
// Big-endian fields of packet headers, read and written in place.
#include <cstdint>

namespace velmora::vpnmanager {

inline std::uint16_t get16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
inline std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}
inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, static_cast<std::uint16_t>(v >> 16));
  put16(p + 2, static_cast<std::uint16_t>(v));
}

}  // namespace velmora::vpnmanager
