// The mesh adapter's filter in the Windows Filtering Platform. The adapter
// does not exist until the node has started, so the filter matches the
// mesh's own source range (200::/7) instead: such packets come only through
// the mesh adapter. Unsolicited inbound connections from that range are
// blocked unless they come from the backend's nodes; answers to this host's
// own connections are authorised on the way out and pass. The filters live
// in a dynamic session, so Windows drops them when the session's handle is
// closed, and also when the service is killed.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <fwpmu.h>
#include <rpc.h>
#include <windows.h>
#include <winsock2.h>

#include <cstring>
#include <mutex>

#include "base/format.h"
#include "platform/mesh_firewall.h"
#include "platform/windows/win_util.h"

namespace velmora::platform {

namespace windowsos {
namespace {

// The SDK's values; MinGW's headers lack them.
constexpr UINT32 kSessionDynamic = 0x00000001;  // FWPM_SESSION_FLAG_DYNAMIC
// FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6
constexpr GUID kLayerRecvAcceptV6 = {
    0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
// FWPM_CONDITION_IP_REMOTE_ADDRESS
constexpr GUID kConditionRemoteAddress = {
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};

Error wfpError(const char* what, DWORD code) {
  return errorf("mesh filter: %s: %s", what, win::systemErrorText(code));
}

class WfpMeshFirewall final : public MeshFirewall {
public:
  ~WfpMeshFirewall() override { close(); }

  Result<void> install(const std::string&, const std::vector<IPPrefix>& admitted) override {
    for (const auto& p : admitted) {
      if (p.addr.family != kAfInet6 || p.bits > 128)
        return fail(errorf("mesh filter: %s is not an IPv6 prefix", p.str()));
    }
    std::lock_guard lk(mu_);
    close();
    FWPM_SESSION0 session{};
    session.flags = kSessionDynamic;
    HANDLE engine = nullptr;
    if (DWORD rc = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &session, &engine);
        rc != ERROR_SUCCESS)
      return fail(wfpError("open", rc));
    engine_ = engine;
    if (DWORD rc = FwpmTransactionBegin0(engine_, 0); rc != ERROR_SUCCESS) {
      close();
      return fail(wfpError("begin", rc));
    }
    auto abort = [&](const char* what, DWORD rc) {
      FwpmTransactionAbort0(engine_);
      close();
      return fail(wfpError(what, rc));
    };

    FWPM_SUBLAYER0 sublayer{};
    if (UuidCreate(&sublayer.subLayerKey) != RPC_S_OK) return abort("sublayer key", ERROR_GEN_FAILURE);
    sublayer.displayData.name = const_cast<wchar_t*>(L"Velmora mesh");
    sublayer.weight = 0x100;
    if (DWORD rc = FwpmSubLayerAdd0(engine_, &sublayer, nullptr); rc != ERROR_SUCCESS)
      return abort("sublayer", rc);

    // Within the sublayer the heavier filter decides: the backend's nodes
    // first, then everyone else on the mesh.
    auto add = [&](const IPPrefix& from, FWP_ACTION_TYPE action, UINT8 weight) -> DWORD {
      FWP_V6_ADDR_AND_MASK mask{};
      std::memcpy(mask.addr, from.addr.bytes.data(), 16);
      mask.prefixLength = from.bits;
      FWPM_FILTER_CONDITION0 cond{};
      cond.fieldKey = kConditionRemoteAddress;
      cond.matchType = FWP_MATCH_EQUAL;
      cond.conditionValue.type = FWP_V6_ADDR_MASK;
      cond.conditionValue.v6AddrMask = &mask;
      FWPM_FILTER0 f{};
      f.displayData.name = const_cast<wchar_t*>(action == FWP_ACTION_PERMIT ? L"Velmora mesh: backend node"
                                                                            : L"Velmora mesh: others");
      f.layerKey = kLayerRecvAcceptV6;
      f.subLayerKey = sublayer.subLayerKey;
      f.action.type = action;
      f.weight.type = FWP_UINT8;
      f.weight.uint8 = weight;
      f.numFilterConditions = 1;
      f.filterCondition = &cond;
      UINT64 id = 0;
      return FwpmFilterAdd0(engine_, &f, nullptr, &id);
    };
    for (const auto& p : admitted) {
      if (DWORD rc = add(p.masked(), FWP_ACTION_PERMIT, 15); rc != ERROR_SUCCESS) return abort("admit", rc);
    }
    IPPrefix mesh;
    mesh.addr.family = kAfInet6;
    mesh.addr.bytes[0] = 0x02;
    mesh.bits = 7;
    if (DWORD rc = add(mesh, FWP_ACTION_BLOCK, 0); rc != ERROR_SUCCESS) return abort("block", rc);
    if (DWORD rc = FwpmTransactionCommit0(engine_); rc != ERROR_SUCCESS) return abort("commit", rc);
    return {};
  }

  Result<void> remove() override {
    std::lock_guard lk(mu_);
    close();
    return {};
  }

private:
  // Closing the dynamic session takes its filters away.
  void close() {
    if (engine_) FwpmEngineClose0(engine_);
    engine_ = nullptr;
  }

  std::mutex mu_;
  HANDLE engine_ = nullptr;
};

}  // namespace
}  // namespace windowsos

std::shared_ptr<MeshFirewall> makeNativeMeshFirewall() {
  return std::make_shared<windowsos::WfpMeshFirewall>();
}

}  // namespace velmora::platform
