#pragma once
// Addresses, prefixes, adapter GUIDs and result codes shared by the
// networking interfaces. Families and result codes carry the Windows numbers:
// the tunnel layer is written against IP Helper, and every binding (Linux and
// the fake included) answers in those terms.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::platform {

inline constexpr std::uint16_t kAfUnspec = 0;
inline constexpr std::uint16_t kAfInet = 2;
inline constexpr std::uint16_t kAfInet6 = 23;

// The Windows result codes that callers act on; others are passed through.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorGenFailure = 31;
inline constexpr std::uint32_t kErrorNotSupported = 50;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorNotFound = 1168;
inline constexpr std::uint32_t kErrorObjectAlreadyExists = 5010;
inline constexpr std::uint32_t kErrorGenericCommandFailed = 14109;

// The outcome of one operating-system call: its code and the system's words.
struct NetStatus {
  std::uint32_t code = kErrorSuccess;
  std::string text;
  bool ok() const { return code == kErrorSuccess; }
};

struct IPAddress {
  std::uint16_t family = kAfUnspec;      // kAfUnspec: no address
  std::array<std::uint8_t, 16> bytes{};  // IPv4 uses the first four

  static IPAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IPAddress v6(const std::array<std::uint8_t, 16>& b);
  // 0.0.0.0 or ::.
  static IPAddress unspecified(std::uint16_t family);
  // Dotted quad or IPv6 text (no zone); nothing else.
  static std::optional<IPAddress> parse(std::string_view text);

  std::size_t size() const { return family == kAfInet ? 4 : family == kAfInet6 ? 16 : 0; }
  bool valid() const { return family == kAfInet || family == kAfInet6; }
  bool isUnspecified() const;
  // The IPv4 form of an IPv4 address or of an IPv4-mapped IPv6 address.
  std::optional<IPAddress> to4() const;
  // IPv6 form; IPv4 becomes IPv4-mapped.
  IPAddress to16() const;
  // Dotted quad, or RFC 5952 text (IPv4-mapped addresses as ::ffff:a.b.c.d).
  std::string str() const;

  auto operator<=>(const IPAddress&) const = default;
};

struct IPPrefix {
  IPAddress addr;
  std::uint8_t bits = 0;

  // "address/length" with a length that fits the family.
  static std::optional<IPPrefix> parse(std::string_view cidr);
  // The network: host bits cleared.
  IPPrefix masked() const;
  std::string str() const;

  auto operator<=>(const IPPrefix&) const = default;
};

// A Windows GUID as it lies in memory.
struct AdapterGUID {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  // The first 16 bytes of `b` in memory order (little-endian parts).
  static AdapterGUID fromBytes(const std::uint8_t* b);
  // "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
  std::string str() const;

  auto operator<=>(const AdapterGUID&) const = default;
};

}  // namespace velmora::platform
