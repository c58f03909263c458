#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <shlobj.h>
#include <windows.h>

#include <filesystem>

#include "base/format.h"
#include "platform/files.h"
#include "platform/service_files.h"

namespace velmora::platform {

namespace {
std::wstring widenPath(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrowPath(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}
}  // namespace

// "runas" keeps the user's session and profile, so the launching user's
// folder is the process's own roaming application-data folder.
Result<std::string> launchingUserConfigDir() {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
  if (FAILED(hr)) return fail("%AppData% is not defined");
  std::string out = narrowPath(path);
  CoTaskMemFree(path);
  return out;
}

Result<void> writeLaunchingUserFile(const std::string& folder, const std::string& name,
                                    const std::string& data) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(widenPath(folder)), ec);
  if (ec) return fail(errorf("mkdir %s: %s", folder, ec.message()));
  return writeFileAtomic(folder + "\\" + name, data, 0600);
}

Result<void> syncFile(const std::string& path) {
  HANDLE h = CreateFileW(widenPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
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
