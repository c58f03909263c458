// Windows binding of the platform layer. Built on Windows; CI checks that it
// compiles against the real Windows headers with mingw-w64.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/platform.h"
#include "platform/windows/win_util.h"

namespace velmora::platform::windowsos {

namespace {

using win::narrow;
using win::quoteArg;
using win::widen;

// Builds an error from the caller's label and the system's text for the code. The default argument
// reads GetLastError at the call, so callers that make other API calls in between capture the code
// first and pass it in.
Error lastError(const std::string& what, DWORD code = GetLastError()) {
  return errorf("%s: %s", what, win::systemErrorText(code));
}

class WinSystem final : public System {
public:
  // Grows the buffer until the path fits. GetModuleFileNameW returns the full buffer size when it
  // truncates, so n below the size means the whole path was written. For example, a 300-character
  // path with a 260-character buffer returns 260; the buffer doubles to 520, and the next call
  // returns 300.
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
    // Called first with no buffer, the function returns the size needed including the terminating
    // null. The second call returns the length without the null, and the resize trims to that
    // length.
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
    // On success n counts the terminating null, which is dropped here.
    return narrow(std::wstring(buf, n > 0 ? n - 1 : 0));
  }

  Result<std::string> userConfigDir() override {
    PWSTR path = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &path);
    if (FAILED(hr)) return fail("%AppData% is not defined");
    std::string out = narrow(path);
    // The shell allocates the path string, which must be released with CoTaskMemFree once it has
    // been copied.
    CoTaskMemFree(path);
    return out;
  }

  std::string tempDir() override {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, buf);
    // The returned path ends in a separator. Trailing separators are trimmed so that callers can
    // append a backslash and a name, as WinInstanceLocks::create does. On failure n is 0 and the
    // result is empty.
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
    // The size is given in bytes, and on return it counts the stored string's terminating null.
    DWORD size = sizeof buf;
    LSTATUS st = RegQueryValueExW(key, L"MachineGuid", nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
    RegCloseKey(key);
    if (st != ERROR_SUCCESS) return fail("host id: no MachineGuid");
    // Bytes are turned into wide characters and the trailing null is dropped; a size of zero gives
    // an empty id.
    return narrow(std::wstring(buf, size / sizeof(wchar_t) > 0 ? size / sizeof(wchar_t) - 1 : 0));
  }

  Result<std::string> hostName() override {
    wchar_t buf[MAX_COMPUTERNAME_LENGTH + 64];
    DWORD n = MAX_COMPUTERNAME_LENGTH + 64;
    // n goes in as the buffer's capacity and comes back as the name's length without its null.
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
    // The block is a run of null-terminated NAME=value strings ended by an empty string. Each step
    // moves past one string and its null.
    for (wchar_t* p = block; p && *p; p += wcslen(p) + 1) out.push_back(narrow(p));
    if (block) FreeEnvironmentStringsW(block);
    return out;
  }
};

// An elevated process started by ShellExecute takes no handles from its
// starter, but its parent is the process that asked for it. The starter
// serves the launch secret on a pipe named after its own process id that
// only elevated administrators may open, and gives it only to the process it
// started; that process reads it from its parent's pipe and from no other.
std::wstring launchPipeName(DWORD pid) {
  return L"\\\\.\\pipe\\velmora-launch-" + std::to_wstring(pid);
}

// One line from a pipe, up to its line feed or its end.
Result<std::string> readSecretLine(HANDLE h) {
  std::string line;
  char buf[128];
  // Reads in pieces of up to 128 bytes until a line feed arrives or 512 bytes have been gathered.
  // A broken or disconnected pipe, or a zero-byte read, ends the loop with whatever was read so
  // far.
  while (line.size() < 512 && line.find('\n') == std::string::npos) {
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      DWORD err = GetLastError();
      if (err == ERROR_BROKEN_PIPE || err == ERROR_PIPE_NOT_CONNECTED) break;
      return fail(lastError("read launch secret", err));
    }
    if (n == 0) break;
    line.append(buf, n);
  }
  // Keeps the text before the first line feed, or all of it when none came, since npos makes
  // substr take the rest. Trailing carriage returns and spaces are then dropped, so "abc\r\n"
  // gives "abc".
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::optional<DWORD> parentProcessId() {
  // Walks a snapshot of every process to find this process's entry and read its parent id. The
  // result is nullopt when the snapshot fails or no entry matches.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return std::nullopt;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  std::optional<DWORD> out;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (e.th32ProcessID == GetCurrentProcessId()) {
      out = e.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snap);
  return out;
}

// A parent id may have been reused by a process started after this one.
bool startedBeforeUs(DWORD pid) {
  // A process that cannot be opened counts as not started before this one.
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return false;
  FILETIME theirs{}, ours{}, x{}, y{}, z{};
  BOOL ok =
      GetProcessTimes(h, &theirs, &x, &y, &z) && GetProcessTimes(GetCurrentProcess(), &ours, &x, &y, &z);
  CloseHandle(h);
  // Only a creation time strictly earlier than ours counts; x, y and z only receive the times that
  // are not needed.
  return ok && CompareFileTime(&theirs, &ours) < 0;
}

// Puts `secret` on an inheritable pipe that becomes the child's standard
// input; standard output and error stay ours.
Result<void> secretOnStdin(const std::string& secret, STARTUPINFOW& si) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return fail(lastError("CreatePipe"));
  // The pipe is inheritable so that the read end passes to the child. The write end is made
  // non-inheritable so that the child never holds it, which lets the child's reads reach end of
  // pipe after the secret.
  SetHandleInformation(writeEnd, HANDLE_FLAG_INHERIT, 0);
  std::string line = secret + "\n";
  DWORD written = 0;
  BOOL ok = WriteFile(writeEnd, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  // The error code is captured before CloseHandle can overwrite it.
  DWORD err = GetLastError();
  // The write end is closed at once: the child finds the line waiting, then end of pipe.
  CloseHandle(writeEnd);
  if (!ok || written != line.size()) {
    CloseHandle(readEnd);
    return fail(lastError("write launch secret", err));
  }
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = readEnd;
  // STARTF_USESTDHANDLES makes the child take all three handle fields. Output and error are
  // therefore set to ours and marked inheritable, so the child keeps writing to this process's
  // console.
  for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    HANDLE h = GetStdHandle(which);
    if (h && h != INVALID_HANDLE_VALUE) SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  return {};
}

class WinProcess final : public Process {
public:
  // Signals and joins any running handover thread before the object goes away.
  ~WinProcess() override { stopHandOver(); }

  // Windows has no exec: start the replacement with our console and end. The
  // secret goes on its standard input, a pipe it inherits.
  Error replaceSelf(const std::string& exe, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::string& secret) override {
    // The command line is built from args alone; no program name is put in front, unlike in
    // startDetached.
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
    // The environment block holds each NAME=value followed by a null, with one more null ending
    // the block. It is wide text, to match CREATE_UNICODE_ENVIRONMENT.
    envBlock += L'\0';
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!secret.empty()) {
      if (auto r = secretOnStdin(secret, si); !r) return r.error();
    }
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(widen(exe).c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                        envBlock.data(), nullptr, &si, &pi)) {
      Error e = lastError("CreateProcess " + exe);
      // When no secret was given, si.hStdInput stays null and there is nothing to close.
      if (si.hStdInput) CloseHandle(si.hStdInput);
      return e;
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    // On success this call never returns: the process exits with code 0 once the replacement has
    // started.
    ExitProcess(0);
  }

  Result<void> launchElevated(const std::string& exe, const std::vector<std::string>& args,
                              const std::string& workDir, const std::string& secret) override {
    // Ends any earlier handover first. The pipe name is fixed by our process id, and
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes creation fail while an earlier pipe of that name is
    // still open.
    stopHandOver();
    HANDLE pipe = INVALID_HANDLE_VALUE;
    if (!secret.empty()) {
      PSECURITY_DESCRIPTOR sd = nullptr;
      if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;GA;;;SY)(A;;GA;;;BA)",
                                                                SDDL_REVISION_1, &sd, nullptr)) {
        return fail(lastError("launch pipe security descriptor"));
      }
      SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
      // A single outbound instance. It is overlapped so that serveSecret can wait on the connect
      // together with the stop event and the child, and remote clients are refused.
      pipe = CreateNamedPipeW(launchPipeName(GetCurrentProcessId()).c_str(),
                              PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                              PIPE_TYPE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, &sa);
      // The error code is captured before LocalFree runs.
      DWORD err = GetLastError();
      LocalFree(sd);
      if (pipe == INVALID_HANDLE_VALUE) return fail(lastError("create launch pipe", err));
    }
    // Each argument quoted, so the elevated process splits them back as given.
    std::wstring wparams;
    for (const auto& a : args) wparams += (wparams.empty() ? L"" : L" ") + quoteArg(widen(a));
    std::wstring wexe = widen(exe), wdir = widen(workDir);
    SHELLEXECUTEINFOW sei{};
    sei.cbSize = sizeof sei;
    // NOCLOSEPROCESS returns the child's handle, which serveSecret needs to check the connecting
    // client's id. NOASYNC makes the launch complete before the call returns.
    sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
    sei.lpVerb = L"runas";
    sei.lpFile = wexe.c_str();
    sei.lpParameters = wparams.c_str();
    sei.lpDirectory = wdir.empty() ? nullptr : wdir.c_str();
    sei.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&sei)) {
      Error e = lastError("ShellExecute runas");
      if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
      return fail(e);
    }
    // With no secret there is nothing to serve, so the child handle is simply released.
    if (pipe == INVALID_HANDLE_VALUE) {
      if (sei.hProcess) CloseHandle(sei.hProcess);
      return {};
    }
    if (!sei.hProcess) {
      CloseHandle(pipe);
      return fail("ShellExecute runas: no handle of the started process to hand the token to");
    }
    // Manual-reset event that stopHandOver sets. The thread owns the pipe and child handles and
    // closes them when serving ends; the line is captured by value, so it outlives the caller's
    // secret.
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    handOver_ = std::thread([pipe, child = sei.hProcess, stop = stop_, line = secret + "\n"] {
      serveSecret(pipe, child, stop, line);
      CloseHandle(pipe);
      CloseHandle(child);
    });
    return {};
  }

  Result<void> startDetached(const std::string& program, const std::vector<std::string>& args,
                             const std::string& workDir, const std::string& secret) override {
    std::wstring wprogram = widen(program), wdir = widen(workDir);
    // Unlike replaceSelf, the quoted program path goes first, followed by each quoted argument.
    std::wstring cmd = quoteArg(wprogram);
    for (const auto& a : args) cmd += L' ' + quoteArg(widen(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    if (!secret.empty()) {
      if (auto r = secretOnStdin(secret, si); !r) return r;
    }
    PROCESS_INFORMATION pi{};
    // Handles are inherited only when a stdin pipe was set, so a child started without a secret
    // takes none of ours.
    BOOL ok = CreateProcessW(wprogram.c_str(), cmd.data(), nullptr, nullptr, si.hStdInput != nullptr,
                             CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr,
                             wdir.empty() ? nullptr : wdir.c_str(), &si, &pi);
    if (!ok) {
      Error e = lastError("CreateProcess " + program);
      if (si.hStdInput) CloseHandle(si.hStdInput);
      return fail(e);
    }
    // Our copy of the read end is closed once the child holds its own copy.
    if (si.hStdInput) CloseHandle(si.hStdInput);
    CloseHandle(pi.hThread);
    // Neither handle is kept: the process is not waited for.
    CloseHandle(pi.hProcess);
    return {};
  }

  Result<std::optional<std::string>> takeLaunchSecret() override {
    // Two routes are tried: a pipe on standard input, left by replaceSelf or startDetached, and
    // otherwise the named pipe of the parent that launched this process elevated.
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in && in != INVALID_HANDLE_VALUE && GetFileType(in) == FILE_TYPE_PIPE) {
      auto line = readSecretLine(in);
      // Standard input is cleared and closed after one read, so the secret can be taken only once.
      SetStdHandle(STD_INPUT_HANDLE, nullptr);
      CloseHandle(in);
      if (!line) return fail(line.error());
      if (line->empty()) return std::optional<std::string>();
      return std::optional<std::string>(*line);
    }
    auto parent = parentProcessId();
    // No parent, or a parent id reused by a process started later, means there is no launcher to
    // read from.
    if (!parent || !startedBeforeUs(*parent)) return std::optional<std::string>();
    std::wstring name = launchPipeName(*parent);
    if (!WaitNamedPipeW(name.c_str(), 5000)) return std::optional<std::string>();  // started otherwise
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(lastError("open launch pipe"));
    ULONG server = 0;
    // The server's process id must equal the parent's, so a pipe of the same name served by any
    // other process is refused.
    if (!GetNamedPipeServerProcessId(h, &server) || server != *parent) {
      CloseHandle(h);
      return fail("launch pipe: served by a process that did not start this one");
    }
    auto line = readSecretLine(h);
    CloseHandle(h);
    if (!line) return fail(line.error());
    if (line->empty()) return std::optional<std::string>();
    return std::optional<std::string>(*line);
  }

private:
  // Waits (as long as the consent prompt may take) for the started process
  // to connect, and writes the secret to it and to no other.
  static void serveSecret(HANDLE pipe, HANDLE child, HANDLE stop, const std::string& line) {
    OVERLAPPED ov{};
    // One manual-reset event serves both the connect and the later write.
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ov.hEvent) return;
    const DWORD childId = GetProcessId(child);
    for (;;) {
      ResetEvent(ov.hEvent);
      // When the connect is pending, the code waits for it. ERROR_PIPE_CONNECTED means a client
      // arrived before this call, which counts as connected.
      BOOL connected = ConnectNamedPipe(pipe, &ov);
      DWORD err = GetLastError();
      if (!connected && err == ERROR_IO_PENDING) {
        HANDLE waits[] = {ov.hEvent, stop, child};
        // Waits up to five minutes. Only the connect event continues; the stop event, the child
        // exiting, a timeout or a failed wait all cancel the connect and end serving.
        DWORD w = WaitForMultipleObjects(3, waits, FALSE, 5 * 60 * 1000);
        if (w != WAIT_OBJECT_0) {
          CancelIo(pipe);
          break;
        }
        DWORD n = 0;
        connected = GetOverlappedResult(pipe, &ov, &n, FALSE);
      } else if (!connected && err == ERROR_PIPE_CONNECTED) {
        connected = TRUE;
      }
      if (!connected) break;
      ULONG client = 0;
      // A client other than the started child is disconnected without data, and the loop waits for
      // the next client. Only the child's connection ends the loop.
      bool ours = GetNamedPipeClientProcessId(pipe, &client) && client == childId;
      if (ours) {
        DWORD written = 0;
        OVERLAPPED wov{};
        wov.hEvent = ov.hEvent;
        ResetEvent(ov.hEvent);
        if (WriteFile(pipe, line.data(), static_cast<DWORD>(line.size()), &written, &wov) ||
            GetLastError() == ERROR_IO_PENDING) {
          GetOverlappedResult(pipe, &wov, &written, TRUE);
        }
        // Waits until the client has read the data, because DisconnectNamedPipe discards anything
        // still unread.
        FlushFileBuffers(pipe);
      }
      DisconnectNamedPipe(pipe);
      if (ours) break;
    }
    CloseHandle(ov.hEvent);
  }

  // With no handover running, stop_ is null and the thread is not joinable, so each step is
  // skipped.
  void stopHandOver() {
    if (stop_) SetEvent(stop_);
    if (handOver_.joinable()) handOver_.join();
    // The event is closed only after the join, because the thread waits on it.
    if (stop_) CloseHandle(stop_);
    stop_ = nullptr;
  }

  HANDLE stop_ = nullptr;
  std::thread handOver_;
};

// Delete-then-create: a lock file held open by a running client cannot be
// deleted, which is how another instance is detected.
class WinInstanceLock final : public InstanceLock {
public:
  explicit WinInstanceLock(std::wstring path) : path_(std::move(path)) {}
  ~WinInstanceLock() override { unlock(); }

  Result<bool> lock() override {
    // A lock already held returns true without touching the file.
    if (handle_ != INVALID_HANDLE_VALUE) return true;
    // The delete fails while another instance holds the file open, and that failure returns false.
    // A missing file or folder is passed on to the create step.
    if (!DeleteFileW(path_.c_str())) {
      DWORD err = GetLastError();
      if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return false;
    }
    // CREATE_NEW with share mode 0 fails if another instance created the file after our delete.
    // While the file is held, no other instance can open or delete it.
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
    // The file is deleted after its handle is closed; a failed delete is ignored.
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
    // The handle is read under the lock, but the blocking connect runs without it, so close can
    // run in the meantime.
    BOOL ok = ConnectNamedPipe(p, nullptr);
    if (!ok && GetLastError() != ERROR_PIPE_CONNECTED) return fail(lastError("ConnectNamedPipe"));
    std::lock_guard lk(mu_);
    // A connection made by close itself is reported as closed, not as a signal.
    if (closed_) return fail("show-signal listener closed");
    // Disconnecting readies the same instance for the next accept.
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
    // FILE_FLAG_FIRST_PIPE_INSTANCE makes listen fail when a pipe of this name already exists.
    HANDLE h = CreateNamedPipeW(w.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES, 0,
                                0, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return fail(lastError("CreateNamedPipe"));
    return std::unique_ptr<ShowSignalListener>(std::make_unique<WinShowSignalListener>(h, w));
  }

  void send(const std::string& name, std::chrono::milliseconds timeout) override {
    std::wstring w = widen(name);
    // The whole signal is connecting and closing again; no data is sent. A timeout or a failed
    // open is silent.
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
  // The same WinSystem is shared with the lock factory, which builds lock paths from its tempDir.
  auto sys = std::make_shared<WinSystem>();
  return Platform{sys, std::make_shared<WinProcess>(), std::make_shared<WinInstanceLocks>(sys),
                  std::make_shared<WinShowSignal>()};
}
}  // namespace velmora::platform
