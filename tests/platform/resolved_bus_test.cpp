// The tunnel's DNS handed to systemd-resolved over D-Bus, checked against a
// stand-in for the resolver service on a private bus of the test's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/linux/resolved_bus.h"

using namespace velmora;
using namespace velmora::platform;
using linuxos::ResolvedBus;
using namespace std::chrono_literals;

namespace {

// Records every call it gets as one line of text.
class FakeResolved {
public:
  // Joins the private bus as a client, takes the resolver's well-known name and serves the four
  // Manager methods on its object path; ok_ is false if any step fails.
  explicit FakeResolved(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    ok_ = sd_bus_start(bus_) >= 0 && sd_bus_request_name(bus_, "org.freedesktop.resolve1", 0) >= 0 &&
          sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/resolve1",
                                   "org.freedesktop.resolve1.Manager", kVtable, this) >= 0;
    // The serving thread starts only when setup succeeded, so a failed fake never touches bus_
    // from two threads.
    if (ok_) loop_ = std::thread([this] { serve(); });
  }
  // Sets stop_ before joining; serve notices it within one 50 ms wait.
  ~FakeResolved() {
    stop_ = true;
    if (loop_.joinable()) loop_.join();
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }
  // Copied under the lock because the serve thread appends to calls_.
  std::vector<std::string> calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Makes the next call, whichever method it is, reply with an error instead of being recorded.
  void failNext(bool v) { failNext_ = v; }

private:
  // sd_bus_process handles one pending message per pass. A result of 0 means nothing was pending,
  // so it waits up to 50,000 microseconds, and stop_ is checked at least every 50 ms. A negative
  // result ends the loop.
  void serve() {
    while (!stop_) {
      int r = sd_bus_process(bus_, nullptr);
      if (r < 0) return;
      if (r == 0) sd_bus_wait(bus_, 50'000);
    }
  }
  // exchange clears the flag so only one call fails, and a failed call is not recorded; success
  // replies with an empty body.
  int record(sd_bus_message* m, sd_bus_error* err, std::string line) {
    if (failNext_.exchange(false))
      return sd_bus_error_set(err, "org.freedesktop.resolve1.NoSuchLink", "Link 7 not known");
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(line));
    return sd_bus_reply_method_return(m, "");
  }
  static int setDNS(sd_bus_message* m, void* self, sd_bus_error* err) {
    int link = 0;
    sd_bus_message_read(m, "i", &link);
    std::string line = "SetLinkDNS " + std::to_string(link);
    sd_bus_message_enter_container(m, 'a', "(iay)");
    while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
      int family = 0;
      const void* bytes = nullptr;
      size_t n = 0;
      sd_bus_message_read(m, "i", &family);
      sd_bus_message_read_array(m, 'y', &bytes, &n);
      sd_bus_message_exit_container(m);
      IPAddress ip;
      ip.family = family == AF_INET ? kAfInet : kAfInet6;
      // Copies no more than the address buffer holds.
      std::memcpy(ip.bytes.data(), bytes, std::min(n, ip.bytes.size()));
      line += " " + std::to_string(family) + "/" + std::to_string(n) + ":" + ip.str();
    }
    sd_bus_message_exit_container(m);
    return static_cast<FakeResolved*>(self)->record(m, err, line);
  }
  // Each (sb) entry adds its name, plus "(route)" when its flag is set: "." with routing becomes
  // ".(route)".
  static int setDomains(sd_bus_message* m, void* self, sd_bus_error* err) {
    int link = 0;
    sd_bus_message_read(m, "i", &link);
    std::string line = "SetLinkDomains " + std::to_string(link);
    sd_bus_message_enter_container(m, 'a', "(sb)");
    const char* name = nullptr;
    int routing = 0;
    // Reading stops when the array has no entries left.
    while (sd_bus_message_read(m, "(sb)", &name, &routing) > 0) {
      line += std::string(" ") + name + (routing ? "(route)" : "");
    }
    sd_bus_message_exit_container(m);
    return static_cast<FakeResolved*>(self)->record(m, err, line);
  }
  static int setDefaultRoute(sd_bus_message* m, void* self, sd_bus_error* err) {
    int link = 0, on = 0;
    // Link index and flag in one read, as the "ib" signature gives them.
    sd_bus_message_read(m, "ib", &link, &on);
    return static_cast<FakeResolved*>(self)->record(
        m, err, "SetLinkDefaultRoute " + std::to_string(link) + (on ? " yes" : " no"));
  }
  static int revert(sd_bus_message* m, void* self, sd_bus_error* err) {
    int link = 0;
    sd_bus_message_read(m, "i", &link);
    return static_cast<FakeResolved*>(self)->record(m, err, "RevertLink " + std::to_string(link));
  }
  // Signatures match the ones ResolvedBus sends. SD_BUS_VTABLE_UNPRIVILEGED lets any client on the
  // private bus call them.
  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", setDNS, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", setDomains, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", setDefaultRoute, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_METHOD("RevertLink", "i", "", revert, SD_BUS_VTABLE_UNPRIVILEGED),
      SD_BUS_VTABLE_END};

  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  // Set by the test thread and read by the serve thread, hence atomic.
  std::atomic<bool> stop_{false}, failNext_{false};
  std::thread loop_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// A bus daemon of the test's own, ended by its pid.
class PrivateBus {
public:
  // Starts dbus-daemon on a socket in a per-process folder, then waits up to 5 s (100 × 50 ms) for
  // the socket file. If exec fails, the child exits 127 and the wait simply runs out.
  PrivateBus() {
    dir_ = std::filesystem::temp_directory_path() / ("velmora-bus-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    address_ = "unix:path=" + (dir_ / "bus").string();
    const std::string listen = "--address=" + address_;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", listen.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 100 && !std::filesystem::exists(dir_ / "bus"); ++i) std::this_thread::sleep_for(50ms);
  }
  // Ends the daemon and reaps it before removing its folder.
  ~PrivateBus() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  const std::string& address() const { return address_; }

private:
  std::filesystem::path dir_;
  std::string address_;
  pid_t pid_ = -1;
};

TEST(ResolvedBus, SpeaksTheResolverServicesMethodsAndRefusesAnythingButDomains) {
  PrivateBus daemon;
  FakeResolved resolved(daemon.address());
  ASSERT_TRUE(resolved.ok()) << "no private bus at " << daemon.address();
  auto bus = ResolvedBus::open(daemon.address());
  ASSERT_TRUE(bus) << bus.error().message();

  auto v6 = IPAddress::parse("fd00:231::1");
  // These calls are made in the order that calls() is expected to list them.
  ASSERT_TRUE(bus->setLinkDNS(7, {IPAddress::v4(10, 231, 0, 1), *v6}));
  ASSERT_TRUE(bus->setLinkDomains(7, {{"corp.example", false}, {".", true}}));
  ASSERT_TRUE(bus->setLinkDefaultRoute(7, true));
  // An empty server list is still sent, recorded as "SetLinkDNS 7" with nothing after it.
  ASSERT_TRUE(bus->setLinkDNS(7, {}));
  ASSERT_TRUE(bus->revertLink(7));

  // Nothing but a host name reaches the resolver service, whatever it would make of it.
  for (const char* bad : {"--address=unixexec:path=/tmp/payload", "-x", "a b", "../etc", ""}) {
    // Each name is refused before it reaches the service, so none of these calls appears in
    // calls().
    auto r = bus->setLinkDomains(7, {{bad, false}, {".", true}});
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("is not a domain"), std::string::npos) << r.error().message();
  }
  // The service's own refusal comes back with its words.
  resolved.failNext(true);
  // The fake answers this call with its NoSuchLink error, and the text comes back in the message.
  auto refused = bus->revertLink(7);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("Link 7 not known"), std::string::npos)
      << refused.error().message();

  // The failed RevertLink is missing here because a failed call is never recorded.
  EXPECT_EQ(resolved.calls(), (std::vector<std::string>{
                                  "SetLinkDNS 7 2/4:10.231.0.1 10/16:fd00:231::1",
                                  "SetLinkDomains 7 corp.example .(route)",
                                  "SetLinkDefaultRoute 7 yes",
                                  "SetLinkDNS 7",
                                  "RevertLink 7",
                              }));
}

TEST(ResolvedBus, NoBusIsAnErrorNotAHang) {
  // The socket path does not exist, so open fails at once with an error that mentions connect.
  auto bus = ResolvedBus::open("unix:path=/nonexistent/velmora-no-bus");
  ASSERT_FALSE(bus);
  EXPECT_NE(bus.error().message().find("connect"), std::string::npos) << bus.error().message();
}

}  // namespace
