#include "api/dnswire.h"

#include <stdbool.h>  // before ldns, which otherwise defines bool/true/false

#include <cstdlib>
#include <memory>

#include <ldns/ldns.h>

#include "base/format.h"

namespace velmora::api::dnswire {
namespace {

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;

}  // namespace

Result<std::string> buildQuery(const std::string& name, std::uint16_t qtype, std::uint16_t id) {
  std::string fqdn = name;
  if (fqdn.empty() || fqdn.back() != '.') fqdn += '.';
  ldns_rdf* owner = ldns_dname_new_frm_str(fqdn.c_str());
  if (!owner) return fail(sformat("lookup %s: invalid domain name", name));
  Pkt pkt(ldns_pkt_query_new(owner, static_cast<ldns_rr_type>(qtype), LDNS_RR_CLASS_IN, LDNS_RD));
  if (!pkt) return fail(sformat("lookup %s: cannot build query", name));
  ldns_pkt_set_id(pkt.get(), id);
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, pkt.get(), &size) != LDNS_STATUS_OK) {
    return fail(sformat("lookup %s: cannot encode query", name));
  }
  std::string out(reinterpret_cast<const char*>(wire), size);
  std::free(wire);
  return out;
}

int messageId(const std::string& wire) {
  if (wire.size() < 2) return -1;
  return (static_cast<unsigned char>(wire[0]) << 8) | static_cast<unsigned char>(wire[1]);
}

Result<std::vector<std::string>> parseAddresses(const std::string& wire, const std::string& host,
                                                std::uint16_t qtype) {
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, reinterpret_cast<const uint8_t*>(wire.data()), wire.size()) != LDNS_STATUS_OK) {
    return fail(sformat("lookup %s: cannot unmarshal DNS message", host));
  }
  Pkt pkt(raw);
  switch (ldns_pkt_get_rcode(pkt.get())) {
    case LDNS_RCODE_NOERROR:
      break;
    case LDNS_RCODE_NXDOMAIN:
      return fail(sformat("lookup %s: no such host", host));
    default:
      return fail(sformat("lookup %s: server misbehaving", host));
  }
  std::vector<std::string> out;
  ldns_rr_list* answers = ldns_pkt_answer(pkt.get());
  for (size_t i = 0; answers && i < ldns_rr_list_rr_count(answers); ++i) {
    ldns_rr* rr = ldns_rr_list_rr(answers, i);
    if (ldns_rr_get_type(rr) != static_cast<ldns_rr_type>(qtype) || ldns_rr_rd_count(rr) < 1) continue;
    char* text = ldns_rdf2str(ldns_rr_rdf(rr, 0));
    if (!text) continue;
    out.emplace_back(text);
    std::free(text);
  }
  return out;
}

}  // namespace velmora::api::dnswire
