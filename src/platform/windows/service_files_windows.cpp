/*
 * Provides the Windows side of the service's file rules: finding an administrators-only folder
 * under ProgramData and writing into it, running work for a caller only when the target path lies
 * inside the current user's profile, and flushing a file to disk. Known folders come from the
 * shell, and paths are compared only after every link and junction has been resolved, so a path
 * cannot reach outside the profile through a link. writeAdminOnlyFile relies on the owner check
 * before it writes, and asCaller relies on both sides being resolved the same way before comparing
 * them.
 */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include "base/format.h"
#include "platform/files.h"
#include "platform/service_files.h"
#include "platform/windows/win_util.h"

namespace velmora::platform {

using win::narrow;
using win::widen;

namespace {

// SHGetKnownFolderPath allocates the string, so it is copied and then freed with CoTaskMemFree; on
// failure only the display name in `what` appears in the error.
Result<std::wstring> knownFolder(REFKNOWNFOLDERID id, const char* what) {
  PWSTR path = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
  if (FAILED(hr)) return fail(sformat("%s is not defined", what));
  std::wstring out(path);
  CoTaskMemFree(path);
  return out;
}

// The path `path` names once every link and junction on the way is followed;
// empty when there is nothing there.
Result<std::wstring> finalPath(const std::wstring& path) {
  // Access 0 with backup semantics lets folders open as well as files, and all share modes avoid
  // blocking other users of the path.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // A missing file or parent folder is not an error here; callers get an empty path instead.
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::wstring();
    return fail(errorf("open %s: %s", narrow(path), win::systemErrorText(err)));
  }
  std::wstring buf(1024, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  // When the buffer is too small the call returns the size it needs including the terminator, e.g.
  // 1501 for a 1500-character path, so one resize and retry is enough.
  if (n >= buf.size()) {
    buf.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()), FILE_NAME_NORMALIZED);
  }
  // Read before CloseHandle, which may overwrite the last error.
  DWORD err = GetLastError();
  CloseHandle(h);
  if (n == 0 || n >= buf.size())
    return fail(errorf("resolve %s: %s", narrow(path), win::systemErrorText(err)));
  buf.resize(n);
  return buf;
}

// Any failure to read the owner counts as not owned, so callers reject the folder.
bool ownedByAdministrators(const std::wstring& path) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                            nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  // Accepts only BUILTIN\Administrators or LocalSystem as owner.
  bool ok = IsWellKnownSid(owner, WinBuiltinAdministratorsSid) || IsWellKnownSid(owner, WinLocalSystemSid);
  LocalFree(sd);
  return ok;
}

}  // namespace

// Falls back to C:\ProgramData when the known-folder lookup fails.
std::string adminTokenFolder() {
  auto data = knownFolder(FOLDERID_ProgramData, "%ProgramData%");
  return narrow(data.value_or(L"C:\\ProgramData")) + "\\Velmora";
}

Result<void> writeAdminOnlyFile(const std::string& folder, const std::string& name, const std::string& data) {
  std::wstring w = widen(folder);
  // Users may create folders in the program-data folder, so one that is
  // there already must be the administrators' own, and not a junction.
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Protected DACL granting full access only to SYSTEM and Builtin Administrators, inherited by
  // files and subfolders; it applies only when the folder is newly created here.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                            SDDL_REVISION_1, &sd, nullptr)) {
    return fail(errorf("create %s: security descriptor: error %d", folder, static_cast<int>(GetLastError())));
  }
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  BOOL made = CreateDirectoryW(w.c_str(), &sa);
  // Read right after CreateDirectoryW, before LocalFree can change it.
  DWORD err = GetLastError();
  LocalFree(sd);
  if (!made && err != ERROR_ALREADY_EXISTS) {
    return fail(errorf("create %s: %s", folder, win::systemErrorText(err)));
  }
  // The checks run whether the folder was just created or already existed.
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_DIRECTORY) ||
      (attrs & FILE_ATTRIBUTE_REPARSE_POINT) || !ownedByAdministrators(w)) {
    return fail(errorf("%s: not a folder of the administrators alone", folder));
  }
  return writeFileAtomic(folder + "\\" + name, data, 0600);
}

// The service runs as the user who elevated (or as the administrator they
// elevated with) and cannot take on the identity of a caller it knows only
// by its token; it confines the work to this user's profile instead.
Result<void> asCaller(const LoopbackCaller&, const std::string& path, const std::function<Result<void>()>& work) {
  auto profile = knownFolder(FOLDERID_Profile, "%USERPROFILE%");
  if (!profile) return fail(profile.error());
  auto root = finalPath(*profile);
  if (!root) return fail(root.error());
  auto target = finalPath(widen(path));
  if (!target) return fail(target.error());
  // An empty result means the path does not exist yet; the check is then skipped and work runs.
  if (!target->empty()) {
    bool inside = target->size() > root->size() && (*target)[root->size()] == L'\\' &&
                  CompareStringOrdinal(target->c_str(), static_cast<int>(root->size()), root->c_str(),
                                       static_cast<int>(root->size()), TRUE) == CSTR_EQUAL;
    if (!inside) return fail(errorf("%s: outside the user's profile", path));
  }
  return work();
}

Result<void> syncFile(const std::string& path) {
  // Opens only an existing file, for writing, so FlushFileBuffers is allowed on the handle.
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    return fail(errorf("open %s: error %d", path, static_cast<int>(GetLastError())));
  BOOL ok = FlushFileBuffers(h);
  // Captured before CloseHandle can overwrite it.
  DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok) return fail(errorf("sync %s: error %d", path, static_cast<int>(err)));
  return {};
}

}  // namespace velmora::platform
