#pragma once
// The current user's system proxy settings, value by value. On Windows these
// are the values under HKCU\Software\Microsoft\Windows\CurrentVersion\Internet
// Settings; other bindings map the same three values onto their desktop's
// proxy settings. Each write is applied on its own, so callers decide the order
// and what happens when one fails.
#include <memory>
#include <string>

#include "base/error.h"

namespace velmora::platform {

class SystemProxy {
public:
  virtual ~SystemProxy() = default;
  // "ProxyServer": the proxy address, e.g. "socks5://127.0.0.1:1080".
  virtual Result<void> setProxyServer(const std::string& value) = 0;
  // "ProxyEnable": 1 on, 0 off.
  virtual Result<void> setProxyEnable(bool enabled) = 0;
  // "AutoConfigURL": the PAC address; empty clears it.
  virtual Result<void> setAutoConfigURL(const std::string& url) = 0;
};

// The binding of the operating system this was built for.
std::shared_ptr<SystemProxy> makeNativeSystemProxy();

}  // namespace velmora::platform
