// Windows binding of the locale sources.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "platform/locale_source.h"
#include "platform/windows/win_util.h"

namespace velmora::platform {

namespace {

using win::narrow;
using win::quoteArg;
using win::widen;

// The buffer size the locale-name call is documented to need at most.
constexpr int kLocaleNameChars = 85;
// Bounds the wait for the child to exit, which begins only once its output pipe has closed.
constexpr DWORD kCommandTimeoutMs = 5000;

class WindowsLocaleSource final : public LocaleSource {
public:
  Result<std::string> userDefaultLocaleName() override {
    wchar_t buf[kLocaleNameChars] = {};
    int n = GetUserDefaultLocaleName(buf, kLocaleNameChars);
    if (n == 0) return fail(errorf("GetUserDefaultLocaleName: error %d", static_cast<int>(GetLastError())));
    return narrow(buf, n - 1);  // n counts the terminating zero
  }

  Result<std::string> commandOutput(const std::string& program,
                                    const std::vector<std::string>& args) override {
    // Inheritable so the child can receive the write end; the read end is then made
    // non-inheritable, so the child gets only its stdout.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
      return fail(errorf("pipe: error %d", static_cast<int>(GetLastError())));
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    // Each part is quoted separately so the child's command-line parsing sees the same arguments.
    std::wstring cmd = quoteArg(widen(program));
    for (const auto& a : args) cmd += L" " + quoteArg(widen(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = nullptr;
    si.hStdInput = nullptr;
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &si, &pi);
    // Captured before CloseHandle can change the last error.
    DWORD spawnErr = GetLastError();
    // The parent's copy of the write end is closed at once, so ReadFile stops once the child's
    // copy is closed, ending the read loop.
    CloseHandle(writeEnd);
    if (!ok) {
      CloseHandle(readEnd);
      return fail(errorf("run %s: error %d", program, static_cast<int>(spawnErr)));
    }
    std::string out;
    char buf[4096];
    DWORD got = 0;
    while (ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
    CloseHandle(readEnd);
    DWORD exitCode = 1;
    // A child still running after the timeout is killed and reported as timed out; its output is
    // discarded.
    if (WaitForSingleObject(pi.hProcess, kCommandTimeoutMs) != WAIT_OBJECT_0) {
      TerminateProcess(pi.hProcess, 1);
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
      return fail(errorf("run %s: timed out", program));
    }
    GetExitCodeProcess(pi.hProcess, &exitCode);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (exitCode != 0) return fail(errorf("run %s: exit status %d", program, static_cast<int>(exitCode)));
    return out;
  }

  Result<std::string> readFile(const std::string& path) override {
    // The widened path lets non-ASCII names open; binary mode keeps CRLF bytes unchanged.
    std::ifstream in(std::filesystem::path(widen(path)), std::ios::binary);
    if (!in) return fail(errorf("open %s: cannot read", path));
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

}  // namespace

std::shared_ptr<LocaleSource> makeNativeLocaleSource() {
  return std::make_shared<WindowsLocaleSource>();
}

}  // namespace velmora::platform
