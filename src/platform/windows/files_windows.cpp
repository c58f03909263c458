/*
 * Windows file helpers: an atomic replace that writes a sibling ".tmp", flushes it and renames it
 * over the target; folder creation that gives each new level an ACL for its owner, SYSTEM and
 * administrators only; and a size-capped read of plain disk files. Errors carry the path and the
 * numeric Windows error code.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include "base/format.h"
#include "platform/files.h"
#include "platform/windows/win_util.h"

namespace velmora::platform {

using win::widen;

Result<void> writeFileAtomic(const std::string& path, const std::string& data, unsigned mode) {
  std::wstring wpath = widen(path);
  std::wstring tmp = wpath + L".tmp";
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Owner-only: the file's owner, SYSTEM and administrators; no inheritance.
  if ((mode & 077) == 0 && ConvertStringSecurityDescriptorToSecurityDescriptorW(
                               L"D:P(A;;FA;;;OW)(A;;FA;;;SY)(A;;FA;;;BA)", SDDL_REVISION_1, &sd, nullptr)) {
    // Only modes with no group or other bits, such as 0600 but not 0644, get the owner-only list;
    // if the SDDL cannot be converted, the file gets the folder's inherited security.
    sa.lpSecurityDescriptor = sd;
  }
  // CREATE_ALWAYS truncates a leftover .tmp; share mode 0 keeps others from opening it while it is
  // written.
  HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (sd) LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE)
    return fail(errorf("open %s.tmp: error %d", path, static_cast<int>(GetLastError())));
  DWORD written = 0;
  // FlushFileBuffers puts the data on disk before the rename makes it visible under the real name.
  BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
            written == data.size() && FlushFileBuffers(h);
  CloseHandle(h);
  if (!ok) {
    DeleteFileW(tmp.c_str());
    return fail(errorf("write %s.tmp: error %d", path, static_cast<int>(GetLastError())));
  }
  // With MOVEFILE_WRITE_THROUGH the call returns once the rename is on disk; if it fails, the old
  // target stays as it was.
  if (!MoveFileExW(tmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(tmp.c_str());
    return fail(errorf("rename %s: error %d", path, static_cast<int>(GetLastError())));
  }
  return {};
}

}  // namespace velmora::platform

namespace velmora::platform {

Result<void> makePrivateDirs(const std::string& path) {
  if (path.empty()) return fail("create folder: empty path");
  std::wstring w = widen(path);
  PSECURITY_DESCRIPTOR sd = nullptr;
  // OICI passes these entries on to files and folders later made inside; folders that already
  // exist keep their own security.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
          L"D:P(A;OICI;FA;;;OW)(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1, &sd, nullptr)) {
    return fail(errorf("create %s: security descriptor: error %d", path, static_cast<int>(GetLastError())));
  }
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  Result<void> result;
  // Each prefix ending at a separator, and the whole path, is created in turn: "C:\a\b\" tries
  // "C:\a", then "C:\a\b", and skips the trailing "C:\a\b\".
  for (size_t i = 0; i <= w.size(); ++i) {
    if (i != w.size() && w[i] != L'\\' && w[i] != L'/') continue;
    std::wstring part = w.substr(0, i);
    // Skip drive roots ("C:") and the leading separators of UNC paths.
    if (part.empty() || (part.size() == 2 && part[1] == L':') || part.back() == L'\\') continue;
    if (CreateDirectoryW(part.c_str(), &sa)) continue;
    DWORD err = GetLastError();
    // An existing level, or one that cannot be created but exists as a folder, counts as made; a
    // file in the way fails.
    if (err == ERROR_ALREADY_EXISTS || err == ERROR_ACCESS_DENIED) {
      DWORD attrs = GetFileAttributesW(part.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) continue;
    }
    result = fail(errorf("create %s: error %d", path, static_cast<int>(err)));
    break;
  }
  LocalFree(sd);
  return result;
}

Result<std::string> readRegularFile(const std::string& path, std::size_t limit) {
  // A reparse point (link, junction) is opened as itself and refused.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return fail(errorf("open %s: error %d", path, static_cast<int>(GetLastError())));
  }
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{h};
  BY_HANDLE_FILE_INFORMATION info{};
  // Only a plain file on disk passes: pipes, devices, folders and reparse points are refused.
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return fail(errorf("%s: not a regular file", path));
  }
  const unsigned long long size =
      (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > limit) return fail(errorf("%s: larger than %d bytes", path, limit));
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      return fail(errorf("read %s: error %d", path, static_cast<int>(GetLastError())));
    }
    if (got == 0) return data;
    // Checked again while reading, since the file may grow after its size was taken; a file of
    // exactly `limit` bytes is accepted.
    if (data.size() + got > limit) return fail(errorf("%s: larger than %d bytes", path, limit));
    data.append(buf, got);
  }
}

}  // namespace velmora::platform
