// Packet surgery: TCP flows from the adapter re-addressed to our listener
// and back, checksums patched in place.
#include "vpnmanager/service/forwarder.h"
#include "vpnmanager/service/forwarder_impl.h"

namespace velmora::vpnmanager {

using namespace forwarding;

namespace {

// An address field and the checksums that cover it.
void replace32(std::uint8_t* field, std::uint32_t to, std::uint8_t* ipSum, std::uint8_t* l4Sum) {
  const std::uint32_t from = get32(field);
  for (int shift : {16, 0}) {
    const auto f = static_cast<std::uint16_t>(from >> shift);
    const auto t = static_cast<std::uint16_t>(to >> shift);
    checksumReplace16(ipSum, f, t);
    checksumReplace16(l4Sum, f, t);
  }
  put32(field, to);
}

void replace16(std::uint8_t* field, std::uint16_t to, std::uint8_t* l4Sum) {
  checksumReplace16(l4Sum, get16(field), to);
  put16(field, to);
}

}  // namespace

void checksumReplace16(std::uint8_t* sum, std::uint16_t from, std::uint16_t to) {
  std::uint32_t s = static_cast<std::uint16_t>(~get16(sum)) + static_cast<std::uint16_t>(~from) + to;
  s = (s & 0xffff) + (s >> 16);
  s = (s & 0xffff) + (s >> 16);
  put16(sum, static_cast<std::uint16_t>(~s));
}

std::uint16_t checksum(const std::uint8_t* data, std::size_t size, std::uint32_t initial) {
  std::uint64_t s = initial;
  std::size_t i = 0;
  for (; i + 1 < size; i += 2) s += get16(data + i);
  if (i < size) s += static_cast<std::uint32_t>(data[i]) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

void Forwarder::Impl::handleTcp(std::uint8_t* p, std::size_t n, std::size_t ihl, std::uint32_t src,
                                std::uint32_t dst) {
  std::uint8_t* t = p + ihl;
  const std::uint16_t sport = get16(t), dport = get16(t + 2);
  const std::uint8_t flags = t[13];
  std::shared_ptr<Flow> flow;
  std::uint32_t local;
  std::uint16_t listenPort;
  bool refuse = false;
  {
    std::lock_guard lk(natMu_);
    local = local_;
    listenPort = listenPort_;
    if (local == 0) return;  // not addressed yet: the application retries its SYN
    if (src == local && sport == listenPort) {
      // The listener answering: back to the application, from the
      // destination it asked for.
      auto it = byFake_.find(fakeKey(dst, dport));
      if (it == byFake_.end()) return;
      flow = it->second;
    } else {
      if (inNetwork(dst)) return;
      const FlowKey key{src, dst, sport, dport};
      const bool opening = (flags & (kSyn | kAck)) == kSyn;
      auto it = flows_.find(key);
      if (it != flows_.end()) {
        flow = it->second;
        if (flow->state == Flow::State::Closed && opening) {
          // The same four-tuple, opened again.
          if (active_ >= options_.limits.maxRelays) {
            refuse = true;
          } else {
            flow->state = Flow::State::Pending;
            flow->since = now();
            ++active_;
          }
        }
      } else {
        if (!opening) return;
        if (active_ >= options_.limits.maxRelays) {
          refuse = true;
        } else {
          flow = addFlow(key);
          if (!flow) return;
        }
      }
      if (refuse) {
        ++tcpRefused_;
        tcpCap_.note();
      }
    }
  }
  if (refuse) {
    sendReset(p, ihl, n);
    return;
  }
  std::uint8_t* ipSum = p + 10;
  std::uint8_t* tcpSum = t + 16;
  if (src == local && sport == listenPort) {
    replace32(p + 12, flow->key.dst, ipSum, tcpSum);
    replace32(p + 16, flow->key.app, ipSum, tcpSum);
    replace16(t, flow->key.dstPort, tcpSum);
    replace16(t + 2, flow->key.appPort, tcpSum);
  } else {
    replace32(p + 12, flow->fake, ipSum, tcpSum);
    replace32(p + 16, local, ipSum, tcpSum);
    replace16(t, flow->fakePort, tcpSum);
    replace16(t + 2, listenPort, tcpSum);
  }
  (void)adapter_->write(p, n);
}

// The answer to a SYN refused at the cap: a reset from the destination, so
// the application sees a refused connection at once.
void Forwarder::Impl::sendReset(const std::uint8_t* syn, std::size_t ihl, std::size_t total) {
  const std::uint8_t* t = syn + ihl;
  const std::size_t tcpHeader = static_cast<std::size_t>(t[12] >> 4) * 4;
  const auto data = static_cast<std::uint32_t>(total > ihl + tcpHeader ? total - ihl - tcpHeader : 0);
  std::uint8_t r[40] = {};
  r[0] = 0x45;
  put16(r + 2, sizeof r);
  r[8] = 64;
  r[9] = kProtoTcp;
  std::copy(syn + 16, syn + 20, r + 12);
  std::copy(syn + 12, syn + 16, r + 16);
  put16(r + 10, checksum(r, 20));
  std::uint8_t* rt = r + 20;
  std::copy(t + 2, t + 4, rt);
  std::copy(t, t + 2, rt + 2);
  put32(rt + 8, get32(t + 4) + 1 + data);  // acknowledges the SYN and what came with it
  rt[12] = 5 << 4;
  rt[13] = kRst | kAck;
  const std::uint32_t pseudo =
      get16(r + 12) + get16(r + 14) + get16(r + 16) + get16(r + 18) + kProtoTcp + 20u;
  put16(rt + 16, checksum(rt, 20, pseudo));
  (void)adapter_->write(r, sizeof r);
}

// natMu_ held. The application's port is kept; the address is the first
// host of the adapter's network (other than ours) not yet paired with it.
std::shared_ptr<Flow> Forwarder::Impl::addFlow(const FlowKey& key) {
  // Closed flows only linger for late segments; a table grown large by
  // quick openings gives them up early rather than grow further.
  if (flows_.size() >= 4 * options_.limits.maxRelays + 64) {
    for (auto it = flows_.begin(); it != flows_.end();) {
      if (it->second->state == Flow::State::Closed) {
        byFake_.erase(fakeKey(it->second->fake, it->second->fakePort));
        it = flows_.erase(it);
      } else {
        ++it;
      }
    }
  }
  const std::uint32_t hosts = ~mask_ - 1;
  for (std::uint32_t i = 0; i < hosts; ++i) {
    const std::uint32_t fake = network_ + 1 + (nextFake_ + i) % hosts;
    if (fake == local_ || byFake_.contains(fakeKey(fake, key.appPort))) continue;
    nextFake_ = (nextFake_ + i + 1) % hosts;
    auto f = std::make_shared<Flow>();
    f->key = key;
    f->fake = fake;
    f->fakePort = key.appPort;
    f->since = now();
    ++active_;
    flows_[key] = f;
    byFake_[fakeKey(fake, key.appPort)] = f;
    return f;
  }
  return nullptr;
}

std::shared_ptr<Flow> Forwarder::Impl::flowOf(const tcp::endpoint& peer) {
  if (!peer.address().is_v4()) return nullptr;
  std::lock_guard lk(natMu_);
  auto it = byFake_.find(fakeKey(peer.address().to_v4().to_uint(), peer.port()));
  if (it == byFake_.end() || it->second->state != Flow::State::Pending) return nullptr;
  it->second->state = Flow::State::Relayed;
  return it->second;
}

void Forwarder::Impl::flowClosed(const std::shared_ptr<Flow>& f) {
  std::lock_guard lk(natMu_);
  if (f->state != Flow::State::Closed) --active_;
  f->state = Flow::State::Closed;
  f->since = now();
}

// io thread.
void Forwarder::Impl::expireFlows(Clock::time_point now) {
  std::lock_guard lk(natMu_);
  for (auto it = flows_.begin(); it != flows_.end();) {
    const auto& f = *it->second;
    const bool stale = (f.state == Flow::State::Closed && now - f.since > kClosedFlowLinger) ||
                       (f.state == Flow::State::Pending && now - f.since > kUnacceptedFlowLimit);
    if (stale) {
      if (f.state != Flow::State::Closed) --active_;
      byFake_.erase(fakeKey(f.fake, f.fakePort));
      it = flows_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace velmora::vpnmanager
