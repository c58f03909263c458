/*
 * Writes the desktop's proxy settings by running a gsettings-style program with the arguments "set
 * schema key value". Each setter turns its input into GVariant text and calls set. set first
 * requires a reachable session bus, then runs the program through runChild with the configured
 * timeout. A start failure, a timeout or a non-zero exit becomes an Error naming the schema and
 * key.
 */
#include "platform/linux/system_proxy_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "platform/errno_error.h"
#include "platform/linux/child_run.h"

extern char** environ;

namespace velmora::platform {

namespace linuxos {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";
constexpr const char* kSocksSchema = "org.gnome.system.proxy.socks";

bool sessionBusAvailable() {
  // A non-empty bus address is taken as usable without checking it.
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
  if (const char* r = std::getenv("XDG_RUNTIME_DIR"); r && *r) {
    struct stat st {};
    // XDG_RUNTIME_DIR=/run/user/1000 gives /run/user/1000/bus, which must be a socket.
    std::string bus = std::string(r) + "/bus";
    if (::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
  }
  return false;
}

// A GVariant string literal, so the value reaches the key as text whatever it holds.
std::string variantString(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Quotes and backslashes get a backslash, so the value it's becomes 'it\'s'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

class LinuxSystemProxy final : public SystemProxy {
public:
  LinuxSystemProxy(std::string program, std::chrono::milliseconds timeout)
      : program_(std::move(program)), timeout_(timeout) {}

  Result<void> setProxyServer(const std::string& value) override {
    // Only a SOCKS address "socks5://host:port" has a place in the desktop's settings.
    std::string rest;
    for (const char* scheme : {"socks5://", "socks://"}) {
      // Neither prefix can match the other's text, so at most one applies; any other scheme leaves
      // rest empty, which is rejected below.
      if (value.starts_with(scheme)) rest = value.substr(std::strlen(scheme));
    }
    // The last colon splits off the port, so "[::1]:1080" keeps its host as "[::1]", brackets
    // included.
    auto colon = rest.rfind(':');
    // A colon at position 0 means there is no host.
    if (rest.empty() || colon == std::string::npos || colon == 0) {
      return fail(errorf("unsupported proxy address %q", value));
    }
    std::string host = rest.substr(0, colon);
    std::string portText = rest.substr(colon + 1);
    int port = 0;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // The whole text must be a number from 1 to 65535, so "1080x", "0" and "-5" all fail.
    if (ec != std::errc() || end != portText.data() + portText.size() || port < 1 || port > 65535) {
      return fail(errorf("unsupported proxy address %q", value));
    }
    // The host is written before the port, so a failed port write leaves the new host in place.
    if (auto r = set(kSocksSchema, "host", variantString(host)); !r) return r;
    // The port is passed unquoted, as a number rather than a string value.
    return set(kSocksSchema, "port", std::to_string(port));
  }

  Result<void> setProxyEnable(bool enabled) override {
    return set(kSchema, "mode", variantString(enabled ? "manual" : "none"));
  }

  Result<void> setAutoConfigURL(const std::string& url) override {
    return set(kSchema, "autoconfig-url", variantString(url));
  }

private:
  Result<void> set(const char* schema, const char* key, const std::string& value) {
    // Checked before each run, so no write is attempted without a session bus.
    if (!sessionBusAvailable()) return fail("no session bus for the desktop's proxy settings");
    std::vector<std::string> args = {program_, "set", schema, key, value};
    return run(args);
  }

  // Runs the program without a shell, collects its error output for the
  // message, and waits at most timeout_.
  Result<void> run(const std::vector<std::string>& args) {
    auto r = runChild(args, Capture::Stderr, timeout_, 4096);
    if (r.spawnError) return fail(errnoError(sformat("start %s", program_), r.spawnError));
    if (r.timedOut) {
      // args[2] and args[3] are the schema and key; the value never appears in the message.
      return fail(
          errorf("%s set %s %s: no answer within %v ms", program_, args[2], args[3], timeout_.count()));
    }
    if (r.exitedZero()) return {};
    // Trailing line breaks are dropped so the message stays on one line.
    std::string errText = r.output;
    while (!errText.empty() && (errText.back() == '\n' || errText.back() == '\r')) errText.pop_back();
    std::string how = r.how();
    if (!errText.empty()) how += ": " + errText;
    return fail(errorf("%s set %s %s: %s", program_, args[2], args[3], how));
  }

  std::string program_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::shared_ptr<SystemProxy> makeSystemProxy(std::string program, std::chrono::milliseconds timeout) {
  return std::make_shared<LinuxSystemProxy>(std::move(program), timeout);
}

}  // namespace linuxos

std::shared_ptr<SystemProxy> makeNativeSystemProxy() {
  // Uses the default program and timeout: gsettings and ten seconds.
  return linuxos::makeSystemProxy();
}

}  // namespace velmora::platform
