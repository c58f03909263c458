/*
 * Builds a set of workers that report an off state or fail at once, so streaming calls end instead
 * of waiting on work that never comes.
 */
#include "grpcserver/workers.h"

namespace velmora::grpcserver {

namespace {
class EmptyNode final : public model::MeshNode {
public:
  std::vector<model::MeshPeerInfo> GetPeers() override { return {}; }
};
}  // namespace

Workers unavailableWorkers() {
  Workers w;
  w.ConnectAmneziaWireGuard = [](const Context& ctx, const model::AWGTunnelRequest&, Chan<std::string>& vpnState) {
    // The send is bound to ctx, so it gives up once the call has ended.
    vpnState.send("awg-off", ctx);
  };
  w.StartEngine = [](const Context& ctx, const model::EngineRequest&, Chan<std::string>& state,
                     Chan<std::string>&) -> Result<void> {
    // The VLESS state loop can see "off" and close the stream before the failure cancels the call.
    state.send("off", ctx);
    return fail("proxy engine: not available in this build");
  };
  // With no peers, the mesh report always says down.
  w.NewNode = [] { return std::make_shared<EmptyNode>(); };
  w.StartNode = [](const Context&, const std::shared_ptr<model::MeshNode>&) -> Result<void> {
    return fail("mesh node: not available in this build");
  };
  return w;
}

}  // namespace velmora::grpcserver
