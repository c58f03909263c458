#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <shlobj.h>
#include <windows.h>

#include <filesystem>

#include "base/format.h"
#include "platform/files.h"
#include "platform/service_files.h"
#include "platform/windows/win_util.h"

namespace velmora::platform {

using win::widen;

// "runas" keeps the user's session and profile, so the launching user's
// folder is the process's own roaming application-data folder.
Result<std::string> launchingUserConfigDir() {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
  if (FAILED(hr)) return fail("%AppData% is not defined");
  std::string out = win::narrow(std::wstring(path));
  CoTaskMemFree(path);
  return out;
}

Result<void> writeLaunchingUserFile(const std::string& folder, const std::string& name,
                                    const std::string& data) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(widen(folder)), ec);
  if (ec) return fail(errorf("mkdir %s: %s", folder, ec.message()));
  return writeFileAtomic(folder + "\\" + name, data, 0600);
}

Result<void> syncFile(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return fail(errorf("open %s: error %d", path, static_cast<int>(GetLastError())));
  BOOL ok = FlushFileBuffers(h);
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return fail(errorf("sync %s: error %d", path, static_cast<int>(err)));
  return {};
}

}  // namespace velmora::platform
