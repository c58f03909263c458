// Windows binding of the platform layer. Built on Windows; CI checks that it
// compiles against the real Windows headers with mingw-w64.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>

#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/format.h"
#include "platform/platform.h"
#include "platform/windows/win_util.h"

namespace velmora::platform::windowsos {

namespace {

using win::narrow;
using win::quoteArg;
using win::widen;

Error lastError(const std::string& what, DWORD code = GetLastError()) {
  return errorf("%s: %s", what, win::systemErrorText(code));
}

class WinSystem final : public System {
public:
  Result<std::string> executablePath() override {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
      DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return fail(lastError("GetModuleFileName"));
      if (n < buf.size()) {
        buf.resize(n);
        return narrow(buf);
      }
      buf.resize(buf.size() * 2);
    }
  }

  Result<std::string> workingDirectory() override {
    DWORD n = GetCurrentDirectoryW(0, nullptr);
    std::wstring buf(n, L'\0');
    n = GetCurrentDirectoryW(n, buf.data());
    if (n == 0) return fail(lastError("GetCurrentDirectory"));
    buf.resize(n);
    return narrow(buf);
  }

  Result<std::string> userName() override {
    wchar_t buf[257];
    DWORD n = 257;
    if (!GetUserNameW(buf, &n)) return fail(lastError("GetUserName"));
    return narrow(std::wstring(buf, n > 0 ? n - 1 : 0));
  }

  Result<std::string> userConfigDir() override {
    PWSTR path = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
    if (FAILED(hr)) return fail("%AppData% is not defined");
    std::string out = narrow(path);
    CoTaskMemFree(path);
    return out;
  }

  std::string tempDir() override {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    std::string out = narrow(std::wstring(buf, n));
    while (!out.empty() && (out.back() == '\\' || out.back() == '/')) out.pop_back();
    return out;
  }

  std::string platformName() override { return "windows"; }

  Result<std::string> hostId() override {
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Cryptography", 0,
                      KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) {
      return fail("host id: cannot open the cryptography key");
    }
    wchar_t buf[128];
    DWORD size = sizeof buf;
    LSTATUS st = RegQueryValueExW(key, L"MachineGuid", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (st != ERROR_SUCCESS) return fail("host id: no MachineGuid");
    return narrow(std::wstring(buf, size / sizeof(wchar_t) > 0 ? size / sizeof(wchar_t) - 1 : 0));
  }

  Result<std::string> hostName() override {
    wchar_t buf[MAX_COMPUTERNAME_LENGTH + 64];
    DWORD n = MAX_COMPUTERNAME_LENGTH + 64;
    if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return fail(lastError("GetComputerNameEx"));
    return narrow(std::wstring(buf, n));
  }

  Result<void> setEnv(const std::string& name, const std::string& value) override {
    // Both the C runtime's copy and the process block, so getenv and children agree.
    if (_wputenv_s(widen(name).c_str(), widen(value).c_str()) != 0 ||
        !SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str())) {
      return fail(lastError("set environment variable " + name));
    }
    return {};
  }

  std::vector<std::string> environment() override {
    std::vector<std::string> out;
    wchar_t* block = GetEnvironmentStringsW();
    for (wchar_t* p = block; p && *p; p += wcslen(p) + 1) out.push_back(narrow(p));
    if (block) FreeEnvironmentStringsW(block);
    return out;
  }
};

class WinProcess final : public Process {
public:
  // Windows has no exec: start the replacement with our console and end.
  Error replaceSelf(const std::string& exe, const std::vector<std::string>& args,
                    const std::vector<std::string>& env) override {
    std::wstring cmd;
    for (size_t i = 0; i < args.size(); ++i) {
      if (i) cmd += L' ';
      cmd += quoteArg(widen(args[i]));
    }
    std::wstring envBlock;
    for (const auto& e : env) {
      envBlock += widen(e);
      envBlock += L'\0';
    }
    envBlock += L'\0';
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(widen(exe).c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                        envBlock.data(), nullptr, &si, &pi)) {
      return lastError("CreateProcess " + exe);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    ExitProcess(0);
  }

  Result<void> launchElevated(const std::string& exe, const std::string& params,
                              const std::string& workDir) override {
    std::wstring wexe = widen(exe), wparams = widen(params), wdir = widen(workDir);
    auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"runas", wexe.c_str(), wparams.c_str(),
                                                      wdir.empty() ? nullptr : wdir.c_str(), SW_SHOWNORMAL));
    if (rc <= 32) return fail(lastError("ShellExecute runas"));
    return {};
  }

  Result<void> startDetached(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workDir) override {
    std::wstring wprogram = widen(program), wdir = widen(workDir);
    std::wstring cmd = quoteArg(wprogram);
    for (const auto& a : args) cmd += L' ' + quoteArg(widen(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(wprogram.c_str(), cmd.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr,
                        wdir.empty() ? nullptr : wdir.c_str(), &si, &pi)) {
      return fail(lastError("CreateProcess " + program));
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return {};
  }
};

// Delete-then-create: a lock file held open by a running client cannot be
// deleted, which is how another instance is detected.
class WinInstanceLock final : public InstanceLock {
public:
  explicit WinInstanceLock(std::wstring path) : path_(std::move(path)) {}
  ~WinInstanceLock() override { unlock(); }

  Result<bool> lock() override {
    if (handle_ != INVALID_HANDLE_VALUE) return true;
    if (!DeleteFileW(path_.c_str())) {
      DWORD err = GetLastError();
      if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return false;
    }
    HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD err = GetLastError();
      if (err == ERROR_FILE_EXISTS || err == ERROR_SHARING_VIOLATION) return false;
      return fail(lastError("create lock file", err));
    }
    handle_ = h;
    return true;
  }

  void unlock() override {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
    DeleteFileW(path_.c_str());
  }

private:
  std::wstring path_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

class WinInstanceLocks final : public InstanceLocks {
public:
  explicit WinInstanceLocks(std::shared_ptr<System> sys) : sys_(std::move(sys)) {}
  std::unique_ptr<InstanceLock> create(const std::string& name) override {
    return std::make_unique<WinInstanceLock>(widen(sys_->tempDir() + "\\" + name + ".lock"));
  }

private:
  std::shared_ptr<System> sys_;
};

class WinShowSignalListener final : public ShowSignalListener {
public:
  WinShowSignalListener(HANDLE first, std::wstring name) : pipe_(first), name_(std::move(name)) {}
  ~WinShowSignalListener() override { close(); }

  Result<void> accept() override {
    HANDLE p;
    {
      std::lock_guard lk(mu_);
      if (closed_) return fail("show-signal listener closed");
      p = pipe_;
    }
    BOOL ok = ConnectNamedPipe(p, nullptr);
    if (!ok && GetLastError() != ERROR_PIPE_CONNECTED) return fail(lastError("ConnectNamedPipe"));
    std::lock_guard lk(mu_);
    if (closed_) return fail("show-signal listener closed");
    DisconnectNamedPipe(pipe_);
    return {};
  }

  void close() override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // Unblock a pending ConnectNamedPipe by connecting to ourselves.
    HANDLE c = CreateFileW(name_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (c != INVALID_HANDLE_VALUE) CloseHandle(c);
    CloseHandle(pipe_);
  }

private:
  std::mutex mu_;
  HANDLE pipe_;
  std::wstring name_;
  bool closed_ = false;
};

class WinShowSignal final : public ShowSignal {
public:
  Result<std::unique_ptr<ShowSignalListener>> listen(const std::string& name) override {
    std::wstring w = widen(name);
    HANDLE h = CreateNamedPipeW(w.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 0,
                                0, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(lastError("CreateNamedPipe"));
    return std::unique_ptr<ShowSignalListener>(std::make_unique<WinShowSignalListener>(h, w));
  }

  void send(const std::string& name, std::chrono::milliseconds timeout) override {
    std::wstring w = widen(name);
    if (!WaitNamedPipeW(w.c_str(), static_cast<DWORD>(timeout.count()))) return;
    HANDLE c = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (c != INVALID_HANDLE_VALUE) CloseHandle(c);
  }
};

}  // namespace

}  // namespace velmora::platform::windowsos

namespace velmora::platform {
Platform makeNativePlatform() {
  using namespace windowsos;
  auto sys = std::make_shared<WinSystem>();
  return Platform{sys, std::make_shared<WinProcess>(), std::make_shared<WinInstanceLocks>(sys),
                  std::make_shared<WinShowSignal>()};
}
}  // namespace velmora::platform
