// The wg-quick parser, its UAPI text and the adapter GUID derived from it.
#include <gtest/gtest.h>

#include "awg/fixtures.h"
#include "platform/uapi_fields.h"
#include "vpnmanager/awg/config.h"
#include "vpnmanager/awg/guid.h"

namespace velmora::awg::testing {
namespace {

// Covers each parser path the test checks: a comment line, a repeated Address, and a DNS list
// mixing addresses with a search domain. It also has a lowercase key with an inline comment, the
// AmneziaWG fields Jc to H4, scripts, and a duplicated AllowedIPs entry.
std::string fullConfig() {
  return std::string(
             "# a comment line\n"
             "[Interface]\n"
             "PrivateKey = ") +
         kClientPriv +
         "\n"
         "Address = 10.66.0.2/32, fd66::2/128\n"
         "Address = 10.66.0.2/32\n"
         "DNS = 10.66.0.1, fd66::1, corp.example\n"
         "ListenPort = 51000\n"
         "MTU = 1380\n"
         "Jc = 4\n"
         "Jmin = 40\n"
         "jmax = 70  # keys are not case sensitive\n"
         "S1 = 15\n"
         "S2 = 68\n"
         "H1 = 1234567\n"
         "H2 = 2345678\n"
         "H3 = 3456789\n"
         "H4 = 4567890\n"
         "PreUp = echo pre\n"
         "PostDown = echo post-down\n"
         "\n"
         "[Peer]\n"
         "PublicKey = " +
         kServerPub +
         "\n"
         "PresharedKey = " +
         kOtherPub +
         "\n"
         "AllowedIPs = 0.0.0.0/0, ::/0, 0.0.0.0/0\n"
         "Endpoint = vpn.example:51820\n"
         "PersistentKeepalive = 25\n";
}

// Knows only vpn.example, which maps to 203.0.113.7. Every other name fails, which
// RefusesWhatItCannotHonour uses to test an endpoint that does not resolve.
class MapResolver final : public platform::NameResolver {
public:
  Result<std::vector<IPAddress>> lookup(const std::string& host) override {
    if (host == "vpn.example") return std::vector<IPAddress>{*IPAddress::parse("203.0.113.7")};
    return fail("lookup " + host + ": no such host");
  }
};

TEST(Config, ParsesDedupesAndSpeaksUAPI) {
  auto conf = FromWgQuickWithUnknownEncoding(fullConfig(), "Velmora");
  ASSERT_TRUE(conf) << conf.error().message();
  EXPECT_EQ(conf->Name, "Velmora");
  conf->DeduplicateNetworkEntries();
  ASSERT_EQ(conf->Interface.Addresses.size(), 2u);
  EXPECT_EQ(conf->Interface.DNS.size(), 2u);
  // corp.example is not an address, so it goes to DNSSearch, while the two IP entries stay in DNS.
  EXPECT_EQ(conf->Interface.DNSSearch, std::vector<std::string>{"corp.example"});
  EXPECT_EQ(conf->Interface.MTU, 1380u);
  EXPECT_EQ(conf->Interface.PreUp, "echo pre");
  EXPECT_EQ(conf->Peers.at(0).AllowedIPs.size(), 2u);

  MapResolver resolver;
  auto uapi = conf->ToUAPI(resolver);
  ASSERT_TRUE(uapi) << uapi.error().message();
  // In the UAPI text, the keys are written in hex, the endpoint host is replaced by the resolver's
  // address, and the allowed IPs follow replace_allowed_ips=true. Address, DNS, MTU and the
  // scripts do not appear at all.
  EXPECT_EQ(
      *uapi,
      std::string("private_key=e89b16457372c2506bd9584b6ea290d89c69d9d3a4f85d9bc1ed4d73b666bf59\n"
                  "listen_port=51000\n"
                  "jc=4\njmin=40\njmax=70\ns1=15\ns2=68\nh1=1234567\nh2=2345678\nh3=3456789\nh4=4567890\n"
                  "replace_peers=true\n"
                  "public_key=") +
          kServerPubHex +
          "\n"
          "preshared_key=c460a454e45230c5249a6bda96979ea81bad08f3d63b4dccefd60a000f44da22\n"
          "endpoint=203.0.113.7:51820\n"
          "persistent_keepalive_interval=25\n"
          "replace_allowed_ips=true\n"
          "allowed_ip=0.0.0.0/0\n"
          "allowed_ip=::/0\n");

  // The same text in UTF-16 with a byte-order mark parses the same.
  std::string utf16 = "\xFF\xFE";
  // Each ASCII byte followed by a zero byte is its UTF-16 little-endian form, placed after the FF
  // FE byte-order mark.
  for (char c : fullConfig()) {
    utf16 += c;
    utf16 += '\0';
  }
  auto again = FromWgQuickWithUnknownEncoding(utf16, "Velmora");
  ASSERT_TRUE(again) << again.error().message();
  again->DeduplicateNetworkEntries();
  EXPECT_EQ(again->ToUAPI(resolver).value_or(""), *uapi);
}

TEST(Config, RefusesWhatItCannotHonour) {
  const std::string head = std::string("[Interface]\nPrivateKey = ") + kClientPriv + "\n";
  const std::string peer = std::string("[Peer]\nPublicKey = ") + kServerPub + "\n";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "no [Interface] section"},
      {"[Interface]\nAddress = 10.0.0.1/32\n", "no PrivateKey"},
      {head + "Jc = 4\nI1 = <b 0xf6ab>\n", "line 4: unknown key \"I1\" in [Interface] section"},
      {head + "FwMark = 51820\n", "unknown key \"FwMark\""},
      {head + "Table = 1234\n", "only \"off\" and \"auto\""},
      {head + "Address = 10.0.0.300/32\n", "invalid IP address or network"},
      {head + "MTU = 100\n", "below 576"},
      {"[Interface]\nPrivateKey = shortkey=\n", "invalid key"},
      {head + "[Peer]\nAllowedIPs = 0.0.0.0/0\n", "a [Peer] section has no PublicKey"},
      {head + "[Peer]\n" + peer, "line 4: a [Peer] section has no PublicKey"},
      {head + peer + "Endpoint = vpn.example\n", "invalid endpoint"},
      {head + peer + "Endpoint = [fd00::1:51820\n", "invalid endpoint"},
      {head + "[Server]\n", "unknown section"},
      {"PrivateKey = x\n", "must occur in a section"},
      // Search domains go to the system resolver as root: nothing but a host name.
      {head + "DNS = 10.0.0.1, --address=unixexec:path=/home/u/payload\n", "invalid DNS entry"},
      {head + "DNS = -corp.example\n", "invalid DNS entry \"-corp.example\""},
      {head + "DNS = corp..example\n", "invalid DNS entry"},
      {head + "DNS = corp example\n", "invalid DNS entry"},
      {head + "DNS = /etc/passwd\n", "invalid DNS entry"},
      {head + "DNS = " + std::string(64, 'a') + ".example\n", "invalid DNS entry"},
  };
  for (const auto& c : cases) {
    auto r = FromWgQuickWithUnknownEncoding(c.text, "Velmora");
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
  }
  // An endpoint name that does not resolve fails the UAPI text.
  auto conf = FromWgQuickWithUnknownEncoding(head + peer + "Endpoint = nowhere.example:1\n", "Velmora");
  ASSERT_TRUE(conf);
  MapResolver resolver;
  auto uapi = conf->ToUAPI(resolver);
  ASSERT_FALSE(uapi);
  EXPECT_NE(uapi.error().message().find("unable to resolve nowhere.example"), std::string::npos);
}

TEST(Config, NeutralAmneziaFieldsAreDroppedForPlainDevicesOthersRefused) {
  // For "wg", jc=0, h1=1 and h4=4 count as neutral and are removed, and the other lines keep their
  // order. In the second call s1=15 is not neutral, so the call fails and the error quotes the
  // field.
  auto neutral =
      platform::withoutNeutralAmneziaFields("private_key=ab\njc=0\nh1=1\nh4=4\nreplace_peers=true\n", "wg");
  ASSERT_TRUE(neutral);
  EXPECT_EQ(*neutral, "private_key=ab\nreplace_peers=true\n");
  auto refused = platform::withoutNeutralAmneziaFields("private_key=ab\njc=0\ns1=15\n", "wireguard-go");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("wireguard-go cannot obfuscate the tunnel"), std::string::npos);
  EXPECT_NE(refused.error().message().find("s1=15"), std::string::npos);
}

// A parse failure is reported, and an empty Config is returned so the GUID checks still run.
Config guidConfig(const std::string& name, const std::string& priv, const std::string& peers) {
  auto c = FromWgQuickWithUnknownEncoding("[Interface]\nPrivateKey = " + priv + "\n" + peers, name);
  EXPECT_TRUE(c) << c.error().message();
  return c.value_or(Config{});
}

TEST(DeterministicGUID, DependsOnIdentityOnly) {
  const std::string peerA =
      std::string("[Peer]\nPublicKey = ") + kServerPub + "\nAllowedIPs = 10.0.0.0/8, ::/0, 0.0.0.0/0\n";
  const std::string peerB =
      std::string("[Peer]\nPublicKey = ") + kOtherPub + "\nAllowedIPs = 192.168.0.0/16\n";
  // This is the reference GUID. The checks below show that it ignores peer order, AllowedIPs
  // order, interface settings and endpoints.
  const auto base = deterministicGUID(guidConfig("Velmora", kClientPriv, peerA + peerB));
  // Fixed for good: a change would give every tunnel a new adapter.
  EXPECT_EQ(base.str(), "{AD02AAD1-EE78-5216-54AF-FB845BEF69CC}");

  const std::string peerAReordered =
      std::string("[Peer]\nPublicKey = ") + kServerPub + "\nAllowedIPs = 0.0.0.0/0, ::/0, 10.0.0.0/8\n";
  EXPECT_EQ(deterministicGUID(guidConfig("Velmora", kClientPriv, peerB + peerAReordered)), base);
  const std::string unrelated = "ListenPort = 4242\nMTU = 1300\nDNS = 1.1.1.1\nPostUp = echo hi\n";
  EXPECT_EQ(deterministicGUID(guidConfig("Velmora", kClientPriv,
                                         unrelated + peerA + peerB + "Endpoint = 198.51.100.1:1\n")),
            base);

  // The GUID changes with the tunnel name, the private key, a peer's public key, or a peer's
  // allowed range, even a one-bit wider one.
  EXPECT_NE(deterministicGUID(guidConfig("Other", kClientPriv, peerA + peerB)), base);
  EXPECT_NE(
      deterministicGUID(guidConfig("Velmora", "ACIbdyolsoY0X3vZSUN+9T3HAZJNPKNTPnh5ibqaY0c=", peerA + peerB)),
      base);
  const std::string peerC =
      std::string("[Peer]\nPublicKey = ") + kThirdPub + "\nAllowedIPs = 192.168.0.0/16\n";
  EXPECT_NE(deterministicGUID(guidConfig("Velmora", kClientPriv, peerA + peerC)), base);
  const std::string peerBWider =
      std::string("[Peer]\nPublicKey = ") + kOtherPub + "\nAllowedIPs = 192.168.0.0/15\n";
  EXPECT_NE(deterministicGUID(guidConfig("Velmora", kClientPriv, peerA + peerBWider)), base);
}

TEST(IPTypes, ParseAndPrintAsTheTextFormsDo) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: invalid
  };
  // Output is the canonical form: lowercase hex, the longest zero run shortened to ::, and an IPv4
  // tail kept. For example, 1:0:0:2:0:0:0:3 shortens its three-zero run, not the two-zero one.
  // Leading zeros, too few parts, two :: and zone suffixes are refused.
  const Case addrs[] = {{"10.1.2.3", "10.1.2.3"},
                        {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
                        {"::", "::"},
                        {"fe80::1:0:0:2", "fe80::1:0:0:2"},
                        {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
                        {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
                        {"010.1.2.3", nullptr},
                        {"1.2.3", nullptr},
                        {"1::2::3", nullptr},
                        {"fe80::1%eth0", nullptr}};
  for (const auto& c : addrs) {
    auto a = IPAddress::parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->str(), c.out);
  }
  EXPECT_EQ(IPPrefix::parse("10.1.2.3/8")->masked().str(), "10.0.0.0/8");
  // masked() clears the host bits. A /33 keeps only the top bit of the third group, so ffff
  // becomes 8000.
  EXPECT_EQ(IPPrefix::parse("2001:db8:ffff::1/33")->masked().str(), "2001:db8:8000::/33");
  EXPECT_FALSE(IPPrefix::parse("10.0.0.1"));
  EXPECT_FALSE(IPPrefix::parse("10.0.0.0/33"));
  // A leading zero in the prefix length is refused, just as one in an IPv4 octet is.
  EXPECT_FALSE(IPPrefix::parse("10.0.0.0/08"));
}

}  // namespace
}  // namespace velmora::awg::testing
