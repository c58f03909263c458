#pragma once
// A VLESS server in the peer namespace of a TunnelLab, on the peer's
// off-link address, with servers behind it on the peer's loopback: what the
// SOCKS tunnel's tests and benchmark carry traffic to.
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "awg_netns/lab.h"
#include "base/format.h"

namespace velmora::testing {

class VlessLab {
public:
  static constexpr const char* kUser = "0f7c2d55-3a8e-4b61-9c02-6d1e5b7a4f90";
  static constexpr int kPort = 10443;
  // Reachable from the client only through the engine.
  static constexpr const char* kBehind = "198.51.100.80";

  VlessLab(TunnelLab& lab, std::string dir) : lab_(lab), dir_(std::move(dir)) {}

  // Empty on success, else what went wrong.
  std::string setUp() {
    if (auto why = lab_.linkUp(); !why.empty()) return why;
    if (auto r = cmd(lab_.peer.in({"ip", "addr", "add", std::string(kBehind) + "/32", "dev", "lo"}));
        r.status != 0) {
      return "peer address: " + r.out;
    }
    nlohmann::json server = {{"log", {{"loglevel", "warning"}, {"access", ""}}},
                             {"inbounds",
                              {{{"listen", TunnelLab::kEndpoint},
                                {"port", kPort},
                                {"protocol", "vless"},
                                {"settings", {{"clients", {{{"id", kUser}}}}, {"decryption", "none"}}}}}},
                             {"outbounds", {{{"protocol", "freedom"}}}}};
    std::ofstream(dir_ + "/vless-server.json") << server.dump();
    server_ = std::make_unique<Proc>("/usr/bin/nsenter",
                                     withTest({"-t", std::to_string(lab_.peer.pid()), "-n", "-m", "--",
                                               "v2ray", "-config", dir_ + "/vless-server.json"},
                                              5),
                                     std::map<std::string, std::string>{}, dir_);
    const std::string listening = sformat("%s:%d", TunnelLab::kEndpoint, kPort);
    if (!eventually([&] { return contains(cmd(lab_.peer.in({"ss", "-Htln"})).out, listening); })) {
      return "the VLESS server did not start: " + server_->out();
    }
    return "";
  }

  // The client engine's configuration: a SOCKS inbound on `socksPort`, all
  // traffic to this server.
  static nlohmann::json clientConfig(int socksPort) {
    return {{"inbounds",
             {{{"listen", "127.0.0.1"},
               {"port", socksPort},
               {"protocol", "socks"},
               {"tag", "socks-in"},
               {"settings", {{"auth", "noauth"}, {"udp", true}, {"ip", "127.0.0.1"}}}}}},
            {"outbounds",
             {{{"protocol", "vless"},
               {"tag", "vless-out"},
               {"settings",
                {{"vnext",
                  {{{"address", TunnelLab::kEndpoint},
                    {"port", kPort},
                    {"users", {{{"id", kUser}, {"encryption", "none"}}}}}}}}},
               {"streamSettings", {{"network", "raw"}, {"security", "none"}}}}}}};
  }

  // The server's access log.
  std::string log() const { return server_ ? server_->out() : ""; }

private:
  TunnelLab& lab_;
  std::string dir_;
  std::unique_ptr<Proc> server_;
};

// Runs `fn` on a thread inside the peer's network namespace: sockets made
// there stay in it.
template <class F>
void inPeer(const PeerNamespace& peer, F fn) {
  std::thread t([&] {
    const std::string ns = "/proc/" + std::to_string(peer.pid()) + "/ns/net";
    int fd = ::open(ns.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0) fn();
    if (fd >= 0) ::close(fd);
  });
  t.join();
}

}  // namespace velmora::testing
