#include "dnsutils/message.h"

#include <array>
#include <cstdlib>
#include <memory>

// ldns defines bool/true/false as macros unless stdbool.h came first.
#include <stdbool.h>

#include <ldns/ldns.h>
#include <asio/ip/address.hpp>

#include "base/format.h"

namespace velmora::dnsutils {
namespace {

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;

std::string ldnsError(ldns_status s) {
  const char* msg = ldns_get_errorstr_by_id(s);
  return msg ? msg : sformat("ldns status %d", static_cast<int>(s));
}

std::string dnameText(const ldns_rdf* rdf) {
  if (!rdf) return "";
  char* s = ldns_rdf2str(rdf);
  if (!s) return "";
  std::string out(s);
  std::free(s);
  return out;
}

std::uint16_t int16At(const ldns_rr* rr, std::size_t i) {
  const ldns_rdf* rdf = ldns_rr_rdf(rr, i);
  if (!rdf || ldns_rdf_size(rdf) != 2) return 0;
  return ldns_rdf2native_int16(rdf);
}

// A record whose rdata does not have the shape of its type is skipped rather
// than read past its end.
bool decodeAnswer(const ldns_rr* rr, Answer& a) {
  a.type = static_cast<std::uint16_t>(ldns_rr_get_type(rr));
  const std::size_t n = ldns_rr_rd_count(rr);
  switch (a.type) {
    case 1: {  // A
      const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
      if (n < 1 || ldns_rdf_size(rdf) != 4) return false;
      asio::ip::address_v4::bytes_type b;
      std::copy_n(ldns_rdf_data(rdf), 4, b.begin());
      a.address = asio::ip::address_v4(b).to_string();
      return true;
    }
    case 28: {  // AAAA
      const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
      if (n < 1 || ldns_rdf_size(rdf) != 16) return false;
      asio::ip::address_v6::bytes_type b;
      std::copy_n(ldns_rdf_data(rdf), 16, b.begin());
      a.address = asio::ip::address_v6(b).to_string();
      return true;
    }
    case 16: {  // TXT: character-strings with their length byte
      for (std::size_t i = 0; i < n; ++i) {
        const ldns_rdf* rdf = ldns_rr_rdf(rr, i);
        const std::uint8_t* d = ldns_rdf_data(rdf);
        const std::size_t size = ldns_rdf_size(rdf);
        if (size == 0 || d[0] + 1u > size) return false;
        a.txt.emplace_back(reinterpret_cast<const char*>(d + 1), d[0]);
      }
      return true;
    }
    case 2:
    case 5:
    case 12:
      if (n < 1) return false;
      a.name = dnameText(ldns_rr_rdf(rr, 0));
      return true;
    case 15:
      if (n < 2) return false;
      a.preference = int16At(rr, 0);
      a.name = dnameText(ldns_rr_rdf(rr, 1));
      return true;
    case 33:
      if (n < 4) return false;
      a.priority = int16At(rr, 0);
      a.weight = int16At(rr, 1);
      a.port = int16At(rr, 2);
      a.name = dnameText(ldns_rr_rdf(rr, 3));
      return true;
    default:
      return true;  // kept with its type only; the resolvers skip it
  }
}

// ldns keeps only the last TSIG record of a message and leaks the others, so
// a peer repeating it could make every answer cost memory. Our one-question
// queries need at most one TSIG record and a few additional records; a
// message with more, or whose records do not fit it, is refused before ldns
// sees it.
constexpr std::uint16_t kTypeTSIG = 250;
constexpr std::size_t kHeaderSize = 12, kMaxAdditional = 64;

// Skips an owner name: labels up to the root label or a compression pointer.
bool skipName(const std::vector<std::uint8_t>& w, std::size_t& pos) {
  while (pos < w.size()) {
    const std::uint8_t len = w[pos];
    if ((len & 0xC0) == 0xC0) {
      pos += 2;
      return pos <= w.size();
    }
    if ((len & 0xC0) != 0) return false;  // obsolete label types
    pos += 1 + len;
    if (len == 0) return true;
  }
  return false;
}

std::uint16_t read16(const std::vector<std::uint8_t>& w, std::size_t at) {
  return static_cast<std::uint16_t>((w[at] << 8) | w[at + 1]);
}

Result<void> checkShape(const std::vector<std::uint8_t>& w) {
  const Error malformed("unpacking response: malformed message");
  if (w.size() < kHeaderSize) return fail(malformed);
  const std::size_t questions = read16(w, 4), answers = read16(w, 6), authority = read16(w, 8),
                    additional = read16(w, 10);
  std::size_t pos = kHeaderSize;
  for (std::size_t i = 0; i < questions; ++i) {
    if (!skipName(w, pos) || (pos += 4) > w.size()) return fail(malformed);
  }
  int tsig = 0;
  for (std::size_t i = 0; i < answers + authority + additional; ++i) {
    if (!skipName(w, pos) || pos + 10 > w.size()) return fail(malformed);
    const std::uint16_t type = read16(w, pos);
    pos += 10 + read16(w, pos + 8);
    if (pos > w.size()) return fail(malformed);
    if (i >= answers + authority && type == kTypeTSIG) ++tsig;
  }
  if (tsig > 1) return fail("unpacking response: more than one TSIG record");
  if (additional > kMaxAdditional) {
    return fail(sformat("unpacking response: %d additional records", additional));
  }
  return {};
}

}  // namespace

Result<Query> buildQuery(const std::string& name, std::uint16_t type) {
  std::string fqdn = name;
  if (fqdn.empty() || fqdn.back() != '.') fqdn += '.';
  ldns_rdf* owner = ldns_dname_new_frm_str(fqdn.c_str());
  if (!owner) return fail(sformat("invalid domain name %q", name));
  // The packet takes ownership of the name.
  PktPtr pkt(ldns_pkt_query_new(owner, static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, LDNS_RD));
  if (!pkt) return fail(sformat("could not build a query for %q", name));
  ldns_pkt_set_random_id(pkt.get());
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  ldns_status st = ldns_pkt2wire(&wire, pkt.get(), &size);
  if (st != LDNS_STATUS_OK) return fail(sformat("packing query: %s", ldnsError(st)));
  Query q;
  q.wire.assign(wire, wire + size);
  std::free(wire);
  q.id = ldns_pkt_id(pkt.get());
  return q;
}

Result<Response> parseResponse(const std::vector<std::uint8_t>& wire) {
  if (auto r = checkShape(wire); !r) return fail(r.error());
  ldns_pkt* raw = nullptr;
  ldns_status st = ldns_wire2pkt(&raw, wire.data(), wire.size());
  if (st != LDNS_STATUS_OK) return fail(sformat("unpacking response: %s", ldnsError(st)));
  PktPtr pkt(raw);
  Response r;
  r.rcode = static_cast<int>(ldns_pkt_get_rcode(pkt.get()));
  const ldns_rr_list* answers = ldns_pkt_answer(pkt.get());
  const std::size_t count = answers ? ldns_rr_list_rr_count(answers) : 0;
  for (std::size_t i = 0; i < count; ++i) {
    Answer a;
    if (decodeAnswer(ldns_rr_list_rr(answers, i), a)) r.answers.push_back(std::move(a));
  }
  return r;
}

std::string rcodeName(int rcode) {
  static constexpr std::array<const char*, 12> names = {"NOERROR", "FORMERR", "SERVFAIL", "NXDOMAIN",
                                                        "NOTIMP",  "REFUSED", "YXDOMAIN", "YXRRSET",
                                                        "NXRRSET", "NOTAUTH", "NOTZONE",  "DSOTYPENI"};
  if (rcode >= 0 && rcode < static_cast<int>(names.size())) return names[rcode];
  return std::to_string(rcode);
}

}  // namespace velmora::dnsutils
