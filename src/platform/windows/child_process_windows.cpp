// Child processes on Windows: started suspended into one job object that
// kills its processes when its last handle closes (so with the service, even
// a killed one), without a console window, their output read from a pipe.
// Programs are taken by absolute path or from the executable's folder, never
// from the current directory or PATH.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/child_process.h"
#include "platform/windows/win_util.h"

namespace velmora::platform::windowsos {

namespace {

// Takes the code before building the text; callers that cleaned up first pass the code they saved.
Error lastError(const std::string& what, DWORD code = ::GetLastError()) {
  return Error(sformat("%s: %s", what, win::systemErrorText(code)));
}

std::wstring programPath(const std::string& program) {
  std::wstring p = win::widen(program);
  // Absolute means a drive letter followed by a separator, or a UNC path; anything else,
  // "tools\wg" included, is taken relative to the executable's folder.
  const bool absolute =
      p.size() > 2 && ((p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')) || p.starts_with(L"\\\\"));
  if (!absolute) {
    wchar_t self[MAX_PATH];
    DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring dir(self, n);
    dir = dir.substr(0, dir.find_last_of(L"\\/") + 1);
    p = dir + p;
  }
  // Appends ".exe" when the file name has no dot: "wg" becomes "wg.exe", and so does "my.d\wg",
  // whose only dot is in a folder name.
  if (p.find_last_of(L'.') == std::wstring::npos || p.find_last_of(L'.') < p.find_last_of(L"\\/"))
    p += L".exe";
  return p;
}

HANDLE killOnCloseJob() {
  // Made once, on first use, and never closed, so it lives as long as this process; a failed
  // creation is kept as null and makes every later start fail.
  static HANDLE job = [] {
    HANDLE j = ::CreateJobObjectW(nullptr, nullptr);
    if (j) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
      info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      ::SetInformationJobObject(j, JobObjectExtendedLimitInformation, &info, sizeof info);
    }
    return j;
  }();
  return job;
}

class WinChild final : public ChildProcess {
public:
  // The reader thread owns `output` and is the only code that sets ended_.
  WinChild(HANDLE process, DWORD pid, HANDLE output, ChildLineHandler onLine) : process_(process), pid_(pid) {
    reader_ = std::thread([this, output, onLine = std::move(onLine)] { readAndWait(output, onLine); });
  }
  // Terminating and joining the reader comes first because the reader still waits on process_.
  ~WinChild() override {
    stop(std::chrono::milliseconds(0));
    ::CloseHandle(process_);
  }

  int pid() const override { return static_cast<int>(pid_); }

  std::optional<std::string> exited() override {
    std::lock_guard lk(mu_);
    if (!ended_) return std::nullopt;
    return how_;
  }

  // True when the child ended, false when ctx ended first; the cancel callback notifies under mu_,
  // so a cancel between the predicate check and the wait still wakes it.
  bool wait(const Context& ctx) override {
    auto reg = ctx.onCancel([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ended_ || ctx.done(); });
    return ended_;
  }

  // Console programs without a console of ours take no polite request.
  void stop(std::chrono::milliseconds) override {
    // Serializes stops, so concurrent callers do not both join the reader.
    std::lock_guard stopping(stopMu_);
    {
      std::unique_lock lk(mu_);
      if (!ended_) ::TerminateProcess(process_, 1);
      // The timeout is unused: ended_ is set only by the reader, after the output pipe breaks and
      // the process has exited.
      cv_.wait(lk, [&] { return ended_; });
    }
    if (reader_.joinable()) reader_.join();
  }

private:
  void readAndWait(HANDLE fd, const ChildLineHandler& onLine) {
    std::string pending;
    char buf[8192];
    DWORD n = 0;
    // Ends when the pipe breaks, once every holder of its write end, the child and any process
    // that inherited it, has closed it.
    while (::ReadFile(fd, buf, sizeof buf, &n, nullptr) && n > 0) {
      pending.append(buf, n);
      for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
        std::string line = pending.substr(0, nl);
        // Lines are split on '\n' with a trailing '\r' dropped: "a\r\nb" yields "a" here and "b"
        // after the loop.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (onLine) onLine(line);
        pending.erase(0, nl + 1);
      }
    }
    if (!pending.empty() && onLine) onLine(pending);
    ::CloseHandle(fd);
    ::WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    // ended_ is set only after every line has been handed to onLine.
    std::lock_guard lk(mu_);
    how_ = sformat("exit status %d", code);
    ended_ = true;
    cv_.notify_all();
  }

  HANDLE process_;
  DWORD pid_;
  std::mutex stopMu_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
  std::string how_;
  std::thread reader_;
};

class WinChildLauncher final : public ChildLauncher {
public:
  Result<std::unique_ptr<ChildProcess>> start(const ChildSpec& spec, ChildLineHandler onLine) override {
    const std::wstring path = programPath(spec.program);
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, inRead = nullptr, inWrite = nullptr;
    // The child gets the output pipe's write end and the input pipe's read end; the parent's ends
    // are made non-inheritable so the child cannot hold its own input open.
    if (!::CreatePipe(&outRead, &outWrite, &inherit, 0)) return fail(lastError("CreatePipe"));
    if (!::CreatePipe(&inRead, &inWrite, &inherit, 0)) {
      auto e = lastError("CreatePipe");
      ::CloseHandle(outRead);
      ::CloseHandle(outWrite);
      return fail(e);
    }
    ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);

    // The child's environment is this process's minus each entry whose "NAME=" matches one in
    // spec.env, plus spec.env: with "PATH=x" here and "PATH=y" in spec.env, the child sees only
    // "PATH=y".
    std::wstring env;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
      for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
        std::wstring kv = p;
        bool replaced = false;
        for (const auto& x : spec.env) {
          std::wstring wx = win::widen(x);
          replaced |= kv.substr(0, kv.find(L'=') + 1) == wx.substr(0, wx.find(L'=') + 1);
        }
        if (!replaced) env.append(kv).push_back(L'\0');
      }
      ::FreeEnvironmentStringsW(block);
    }
    for (const auto& e : spec.env) env.append(win::widen(e)).push_back(L'\0');
    env.push_back(L'\0');

    std::wstring cmdline = win::quoteArg(path);
    for (const auto& a : spec.args) cmdline += L" " + win::quoteArg(win::widen(a));

    // Only the three standard handles are inherited.
    HANDLE handles[] = {inRead, outWrite};
    SIZE_T attrSize = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<unsigned char> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    ::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize);
    ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles, nullptr,
                                nullptr);
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
    si.StartupInfo.hStdInput = inRead;
    si.StartupInfo.hStdOutput = outWrite;
    // Standard error shares the output pipe, so both streams reach onLine interleaved.
    si.StartupInfo.hStdError = outWrite;
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    // Started suspended so it runs no code, and starts no process, before it is in the job.
    const BOOL started = ::CreateProcessW(
        path.c_str(), cmdline.data(), nullptr, nullptr, TRUE,
        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT,
        env.data(), nullptr, &si.StartupInfo, &pi);
    // Saved now, because the clean-up calls below may overwrite the last error.
    const DWORD startErr = ::GetLastError();
    ::DeleteProcThreadAttributeList(attrs);
    ::CloseHandle(outWrite);
    ::CloseHandle(inRead);
    // The parent's copies of the child's ends are already closed, so the reader sees the pipe
    // break when the child exits.
    if (!started) {
      ::CloseHandle(outRead);
      ::CloseHandle(inWrite);
      return fail(lastError("start " + win::narrow(path), startErr));
    }
    HANDLE job = killOnCloseJob();
    // A child outside the job would outlive a killed service, so it is terminated instead of run.
    if (!job || !::AssignProcessToJobObject(job, pi.hProcess)) {
      auto e = lastError("AssignProcessToJobObject");
      ::TerminateProcess(pi.hProcess, 1);
      ::CloseHandle(pi.hThread);
      ::CloseHandle(pi.hProcess);
      ::CloseHandle(outRead);
      ::CloseHandle(inWrite);
      return fail(e);
    }
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);
    // The reader starts before any input is written, so a child that fills its output pipe before
    // reading its input cannot block the write below.
    auto child = std::make_unique<WinChild>(pi.hProcess, pi.dwProcessId, outRead, std::move(onLine));
    DWORD written = 0;
    // The whole input goes in one write; closing inWrite afterwards gives the child end of input.
    const bool fed =
        spec.input.empty() ||
        (::WriteFile(inWrite, spec.input.data(), static_cast<DWORD>(spec.input.size()), &written, nullptr) &&
         written == spec.input.size());
    ::CloseHandle(inWrite);
    if (!fed) {
      child->stop(std::chrono::milliseconds(0));
      return fail(lastError(spec.program + ": standard input"));
    }
    return std::unique_ptr<ChildProcess>(std::move(child));
  }
};

}  // namespace

}  // namespace velmora::platform::windowsos

namespace velmora::platform {

std::shared_ptr<ChildLauncher> makeNativeChildLauncher() {
  return std::make_shared<windowsos::WinChildLauncher>();
}

}  // namespace velmora::platform
