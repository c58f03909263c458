// The SOCKS tunnel adapter's set-up on Linux, through the IP Helper binding
// (rtnetlink). Routes carry our routing protocol, so a killed service's are
// removed at the next start. The adapter is a point-to-point link: its
// default route has no next hop, and it comes as two halves of the address
// space, which win over any default route whatever its metric while leaving
// the physical one in place for the gateway lookups of exclude routes.
#include "base/format.h"
#include "platform/linux/netlink.h"
#include "platform/linux/tunnel_linux.h"

namespace velmora::platform::linuxos {

namespace {

class LinuxAdapterCommands final : public AdapterCommands {
public:
  explicit LinuxAdapterCommands(std::shared_ptr<IpHelper> net) : net_(std::move(net)) {}

  std::string commandLine(const AdapterStep& s) override {
    switch (s.kind) {
      case AdapterStep::Kind::SetAddress:
        return sformat("ip address add %s dev %s", s.address.str(), s.adapter);
      case AdapterStep::Kind::SetDNS:
        return sformat("resolvectl dns %s %s", s.adapter, s.address.addr.str());
      case AdapterStep::Kind::AddHostRoute:
        return sformat("ip route add %s via %s metric %d proto %d", s.address.str(), s.gateway.str(),
                       s.metric, kOurRouteProtocol);
      case AdapterStep::Kind::AddDefaultRoute:
        return sformat(
            "ip route add 0.0.0.0/1 dev %s metric %d proto %d; ip route add 128.0.0.0/1 dev %s metric %d "
            "proto %d",
            s.adapter, s.metric, kOurRouteProtocol, s.adapter, s.metric, kOurRouteProtocol);
    }
    return "";
  }

  Result<void> run(const Context& ctx, const AdapterStep& s) override {
    if (auto err = ctx.err()) return fail(*err);
    const Luid adapter = static_cast<Luid>(linkIndex(s.adapter));
    if (s.kind != AdapterStep::Kind::AddHostRoute && adapter == 0) {
      return fail(Error(sformat("no adapter named %s", s.adapter)));
    }
    switch (s.kind) {
      case AdapterStep::Kind::SetAddress:
        return check(net_->SetIPAddresses(adapter, kAfInet, {s.address}));
      case AdapterStep::Kind::SetDNS:
        return check(net_->SetDNS(adapter, kAfInet, {s.address.addr}, {}));
      case AdapterStep::Kind::AddHostRoute: {
        std::uint32_t index = 0;
        if (auto st = net_->GetBestInterface(s.gateway, index); !st.ok()) return check(st);
        return addRoute(index, s.address, s.gateway, s.metric);
      }
      case AdapterStep::Kind::AddDefaultRoute:
        for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"}) {
          if (auto r = addRoute(adapter, *IPPrefix::parse(half), IPAddress::unspecified(kAfInet), s.metric);
              !r)
            return r;
        }
        return {};
    }
    return {};
  }

private:
  static Result<void> check(const NetStatus& st) {
    if (st.ok()) return {};
    return fail(Error(sformat("%s (code %d)", st.text, st.code)));
  }

  Result<void> addRoute(Luid luid, const IPPrefix& dest, const IPAddress& nextHop, std::uint32_t metric) {
    RouteRow row;
    net_->InitializeIpForwardEntry(row);
    row.InterfaceLuid = luid;
    row.DestinationPrefix = dest;
    row.NextHop = nextHop;
    row.Metric = metric;
    row.Protocol = kProtoNetMgmt;
    auto st = net_->CreateIpForwardEntry2(row);
    return st.code == kErrorObjectAlreadyExists ? Result<void>() : check(st);
  }

  std::shared_ptr<IpHelper> net_;
};

}  // namespace

std::shared_ptr<AdapterCommands> makeAdapterCommands(std::shared_ptr<IpHelper> net) {
  return std::make_shared<LinuxAdapterCommands>(std::move(net));
}

}  // namespace velmora::platform::linuxos
