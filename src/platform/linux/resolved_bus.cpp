/*
 * Sends method calls to the systemd-resolved manager object over an sd-bus connection that
 * ResolvedBus owns. open connects either to the system bus or to a given address. Each setter
 * hands call a filler that appends that method's arguments; call then sends the message
 * synchronously with a five-second timeout and discards the reply. Every sd-bus return is checked
 * as it comes, and the first negative one becomes the Error.
 */
#include "platform/linux/resolved_bus.h"

#include <sys/socket.h>
#include <systemd/sd-bus.h>

#include <cstring>

#include "base/format.h"
#include "base/hostport.h"
#include "platform/errno_error.h"

namespace velmora::platform::linuxos {

namespace {

constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
// Microseconds, as sd_bus_call takes them: five seconds.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

Error busError(const char* what, int r) {
  // sd-bus returns negative errno values, so the sign is dropped for errnoError: -13 becomes 13.
  return errnoError(what, r < 0 ? -r : r);
}

// Holds one message reference and drops it on every exit from call, early returns included.
struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};

// Builds a call with `fill`, sends it and waits for the answer.
template <class Fill>
Result<void> call(sd_bus* bus, const char* member, Fill&& fill) {
  Message msg;
  int r = sd_bus_message_new_method_call(bus, &msg.m, kService, kPath, kManager, member);
  if (r < 0) return fail(busError(member, r));
  // The filler returns the first negative sd-bus result it meets, or a non-negative one when every
  // append succeeded.
  if (r = fill(msg.m); r < 0) return fail(busError(member, r));
  sd_bus_error err = SD_BUS_ERROR_NULL;
  Message reply;
  r = sd_bus_call(bus, msg.m, kCallTimeoutUsec, &err, &reply.m);
  if (r < 0) {
    // The bus error's own message is preferred; without one, the errno text of the negative return
    // is used.
    std::string why = err.message ? err.message : std::strerror(-r);
    sd_bus_error_free(&err);
    return fail(Error(sformat("%s: %s", member, why)));
  }
  // The reply carries nothing to read, so success alone is reported.
  return {};
}

}  // namespace

void ResolvedBus::Close::operator()(sd_bus* bus) const {
  sd_bus_flush_close_unref(bus);
}

Result<ResolvedBus> ResolvedBus::open(const std::string& address) {
  sd_bus* bus = nullptr;
  int r = 0;
  if (address.empty()) {
    r = sd_bus_open_system(&bus);
  } else if ((r = sd_bus_new(&bus)) >= 0) {
    // For a custom address the connection is made by hand: the address is set, the connection is
    // marked as a bus client, and only then is it started.
    if ((r = sd_bus_set_address(bus, address.c_str())) >= 0 && (r = sd_bus_set_bus_client(bus, 1)) >= 0) {
      r = sd_bus_start(bus);
    }
    // sd_bus_unref returns nullptr, so the half-made connection is freed and bus is cleared in one
    // step.
    if (r < 0) bus = sd_bus_unref(bus);
  }
  if (r < 0) return fail(busError("connect to the system bus", r));
  return ResolvedBus(bus);
}

Result<void> ResolvedBus::setLinkDNS(int ifindex, const std::vector<IPAddress>& servers) {
  return call(bus_.get(), "SetLinkDNS", [&](sd_bus_message* m) {
    int r = sd_bus_message_append(m, "i", ifindex);
    // Signature a(iay): one struct per server, holding the family as an int and the raw address
    // bytes.
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(iay)");
    for (const auto& s : servers) {
      // After any failure the remaining servers are skipped, and the negative r is returned.
      if (r < 0) break;
      r = sd_bus_message_open_container(m, 'r', "iay");
      if (r >= 0) r = sd_bus_message_append(m, "i", s.family == kAfInet ? AF_INET : AF_INET6);
      if (r >= 0) r = sd_bus_message_append_array(m, 'y', s.bytes.data(), s.size());
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  });
}

Result<void> ResolvedBus::setLinkDomains(int ifindex,
                                         const std::vector<std::pair<std::string, bool>>& domains) {
  for (const auto& [name, routing] : domains) {
    // Checked before any message is built, so a bad name sends nothing at all.
    if (name != "." && !isHostName(name)) return fail(sformat("SetLinkDomains: %q is not a domain", name));
  }
  return call(bus_.get(), "SetLinkDomains", [&](sd_bus_message* m) {
    int r = sd_bus_message_append(m, "i", ifindex);
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sb)");
    for (const auto& [name, routing] : domains) {
      if (r < 0) break;
      // sd-bus reads a 'b' argument as an int, hence the cast.
      r = sd_bus_message_append(m, "(sb)", name.c_str(), static_cast<int>(routing));
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return r;
  });
}

Result<void> ResolvedBus::setLinkDefaultRoute(int ifindex, bool enabled) {
  return call(bus_.get(), "SetLinkDefaultRoute", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ib", ifindex, static_cast<int>(enabled));
  });
}

Result<void> ResolvedBus::revertLink(int ifindex) {
  return call(bus_.get(), "RevertLink",
              [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", ifindex); });
}

}  // namespace velmora::platform::linuxos
