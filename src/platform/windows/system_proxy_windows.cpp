// The current user's Internet Settings, written with the registry functions:
// the same values a Set-ItemProperty on the key would leave.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

#include "base/format.h"
#include "platform/system_proxy.h"
#include "platform/windows/win_util.h"

namespace velmora::platform {

namespace windowsos {
namespace {

constexpr const wchar_t* kInternetSettings =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

using win::narrow;
using win::widen;

// Builds an error of the form "what: system message", turning the registry status code into the
// matching system error text.
Error registryError(const std::string& what, LSTATUS code) {
  return errorf("%s: %s", what, win::systemErrorText(static_cast<DWORD>(code)));
}

// Owns one handle to the current user's Internet Settings key, opened only for setting values, and
// closes it when it goes out of scope.
class Key {
public:
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  Result<void> open() {
    LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_SET_VALUE, &h_);
    if (rc != ERROR_SUCCESS) {
      // A failed open may leave the out-parameter unspecified, so it is reset to keep the
      // destructor from closing a handle that was never opened.
      h_ = nullptr;
      return fail(registryError("open HKCU Internet Settings", rc));
    }
    return {};
  }
  HKEY get() const { return h_; }

private:
  HKEY h_ = nullptr;
};

Result<void> setString(const wchar_t* name, const std::string& value) {
  // Each call opens the key afresh, and the Key destructor closes it on every return path.
  Key key;
  if (auto r = key.open(); !r) return r;
  std::wstring w = widen(value);
  // REG_SZ data must include the terminating null, so the byte count is (length + 1) wide
  // characters: "abc" becomes 4 wide characters, which is 8 bytes.
  LSTATUS rc = RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                              static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return fail(registryError("set " + narrow(name), rc));
  return {};
}

Result<void> setDword(const wchar_t* name, DWORD value) {
  Key key;
  if (auto r = key.open(); !r) return r;
  LSTATUS rc =
      RegSetValueExW(key.get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  if (rc != ERROR_SUCCESS) return fail(registryError("set " + narrow(name), rc));
  return {};
}

class WinSystemProxy final : public SystemProxy {
public:
  Result<void> setProxyServer(const std::string& value) override { return setString(L"ProxyServer", value); }
  // ProxyEnable is stored as a DWORD, 1 for enabled and 0 for disabled.
  Result<void> setProxyEnable(bool enabled) override { return setDword(L"ProxyEnable", enabled ? 1 : 0); }
  Result<void> setAutoConfigURL(const std::string& url) override { return setString(L"AutoConfigURL", url); }
};

}  // namespace
}  // namespace windowsos

std::shared_ptr<SystemProxy> makeNativeSystemProxy() {
  return std::make_shared<windowsos::WinSystemProxy>();
}

}  // namespace velmora::platform
