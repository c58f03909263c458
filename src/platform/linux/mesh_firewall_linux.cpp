// The mesh adapter's filter as one nftables table of the service's own,
// written through libnftables. The rules match the adapter by name, so they
// hold before the node makes its adapter and across its restarts.
#include <nftables/libnftables.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

#include "base/format.h"
#include "platform/mesh_firewall.h"

namespace velmora::platform {

namespace linuxos {
namespace {

constexpr const char* kTable = "inet velmora_mesh";

// Adapter names go into the rules quoted: only what a Linux adapter name may
// hold there, so nothing can end the quote.
bool plainInterfaceName(const std::string& name) {
  return !name.empty() && name.size() < 16 && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_' || c == '.';
  });
}

Result<void> run(const std::string& commands, const char* what) {
  std::unique_ptr<nft_ctx, decltype(&nft_ctx_free)> ctx(nft_ctx_new(NFT_CTX_DEFAULT), nft_ctx_free);
  if (!ctx) return fail(errorf("mesh filter: %s: cannot open nftables", what));
  // Only our own text is read: no include files, and no output on stdout.
  nft_ctx_clear_include_paths(ctx.get());
  nft_ctx_buffer_output(ctx.get());
  nft_ctx_buffer_error(ctx.get());
  if (nft_run_cmd_from_buffer(ctx.get(), commands.c_str()) != 0) {
    std::string why = nft_ctx_get_error_buffer(ctx.get());
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return fail(errorf("mesh filter: %s: %s", what, why.empty() ? "nftables refused" : why));
  }
  return {};
}

class NftMeshFirewall final : public MeshFirewall {
public:
  Result<void> install(const std::string& interfaceName, const std::vector<IPPrefix>& admitted) override {
    if (!plainInterfaceName(interfaceName))
      return fail(errorf("mesh filter: bad adapter name %q", interfaceName));
    std::set<IPPrefix> unique;
    for (const auto& p : admitted) {
      if (p.addr.family != kAfInet6 || p.bits > 128)
        return fail(errorf("mesh filter: %s is not an IPv6 prefix", p.str()));
      unique.insert(p.masked());
    }
    std::string elements;
    for (const auto& p : unique) elements += (elements.empty() ? "" : ", ") + p.str();
    const std::string iif = sformat("iifname \"%s\"", interfaceName);
    // Declared, emptied and filled in one transaction: the table is replaced
    // whole, with no moment without it.
    std::string t = sformat("table %s\ndelete table %s\ntable %s {\n", kTable, kTable, kTable);
    if (!elements.empty()) {
      t += "  set backend { type ipv6_addr; flags interval; auto-merge; elements = { " + elements + " } }\n";
    }
    t += "  chain input {\n    type filter hook input priority filter; policy accept;\n";
    t += "    " + iif + " ct state established,related accept\n";
    if (!elements.empty()) t += "    " + iif + " ip6 saddr @backend accept\n";
    t += "    " + iif + " drop\n  }\n";
    // Nor does the mesh reach past this host.
    t += "  chain forward {\n    type filter hook forward priority filter; policy accept;\n";
    t += "    " + iif + " ct state established,related accept\n";
    t += "    " + iif + " drop\n  }\n}\n";
    return run(t, "install");
  }

  Result<void> remove() override {
    // Looked at first, so that a start with nothing left over changes
    // nothing at all.
    if (!run(sformat("list table %s\n", kTable), "look").has_value()) return {};
    return run(sformat("delete table %s\n", kTable), "remove");
  }
};

}  // namespace
}  // namespace linuxos

std::shared_ptr<MeshFirewall> makeNativeMeshFirewall() {
  return std::make_shared<linuxos::NftMeshFirewall>();
}

}  // namespace velmora::platform
