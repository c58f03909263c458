#pragma once
// The tunnel configuration: the wg-quick text with the AmneziaWG fields, its
// parsed form and its UAPI "set" text (keys in hex, endpoints resolved).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/ip_helper.h"
#include "platform/net_types.h"

namespace velmora::awg {

using platform::IPAddress;
using platform::IPPrefix;

using Key = std::array<std::uint8_t, 32>;

// A key in its wg-quick form: 44 characters of standard base64.
Result<Key> parseKey(std::string_view base64);
// The Curve25519 public key of a private key.
Key publicKeyOf(const Key& privateKey);

struct Endpoint {
  std::string host;  // a name or an address (IPv6 without brackets)
  std::uint16_t port = 0;

  bool empty() const { return host.empty(); }
  std::string str() const;  // host:port, [IPv6]:port
};

// The obfuscation fields of AmneziaWG, in UAPI order. A field that is not
// set is left to the device.
struct AWGFields {
  std::optional<std::uint32_t> Jc, Jmin, Jmax, S1, S2, H1, H2, H3, H4;

  // (UAPI key, value) of every field that is set.
  std::vector<std::pair<std::string, std::uint32_t>> set() const;
};

struct InterfaceSection {
  Key PrivateKey{};
  std::vector<IPPrefix> Addresses;
  std::uint16_t ListenPort = 0;
  std::uint32_t MTU = 0;
  std::vector<IPAddress> DNS;
  std::vector<std::string> DNSSearch;
  std::string PreUp, PostUp, PreDown, PostDown;
  bool TableOff = false;
  AWGFields AWG;
};

struct PeerSection {
  Key PublicKey{};
  std::optional<Key> PresharedKey;
  std::vector<IPPrefix> AllowedIPs;
  Endpoint endpoint;
  std::uint16_t PersistentKeepalive = 0;
};

struct Config {
  std::string Name;
  InterfaceSection Interface;
  std::vector<PeerSection> Peers;

  // Drops repeated addresses, DNS servers, search domains and allowed
  // networks, keeping the first of each.
  void DeduplicateNetworkEntries();
  // The device's "set" text. Endpoint names are resolved here.
  Result<std::string> ToUAPI(platform::NameResolver& resolver) const;
};

// Parses wg-quick text under `name`. The text may be UTF-8 (with or without a
// byte-order mark) or UTF-16 with a byte-order mark.
Result<Config> FromWgQuickWithUnknownEncoding(std::string_view text, const std::string& name);

}  // namespace velmora::awg
