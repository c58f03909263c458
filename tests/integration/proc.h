#pragma once
// Child processes for integration tests: started with a chosen environment,
// output captured to files, waited for with a time limit, killed if left.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora::testing {

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string tempDir(const char* tag) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(tag) + "-XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

// A loopback port nobody listens on right now.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

inline bool portAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// CPU time of all threads of a process, in seconds, from the scheduler's
// nanosecond counters (the tick-based utime/stime are too coarse).
inline double cpuSeconds(pid_t pid) {
  double total = 0;
  std::error_code ec;
  for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "schedstat");
    double ns = 0;
    if (in >> ns) total += ns / 1e9;
  }
  return total;
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); 0 when absent.
inline long statusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

// Polls `pred` every 20 ms for at most `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pred();
}

class Proc {
public:
  // `env` is added to this process's environment, or with `onlyEnv` is the
  // child's whole environment.
  Proc(const std::string& exe, const std::vector<std::string>& args,
       const std::map<std::string, std::string>& env, const std::string& outDir, bool pipeStdin = false,
       bool onlyEnv = false) {
    static int seq = 0;
    ++seq;
    out_ = outDir + "/out" + std::to_string(seq);
    err_ = outDir + "/err" + std::to_string(seq);
    int in[2] = {-1, -1};
    if (pipeStdin && ::pipe2(in, O_CLOEXEC) != 0) return;
    std::vector<std::string> envs;
    for (char** e = environ; *e && !onlyEnv; ++e) {
      std::string kv = *e;
      if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
    }
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), args.begin(), args.end());
    // Everything the child needs is prepared before fork: a child of a
    // threaded process should only make system calls.
    std::vector<char*> a, en;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envs) en.push_back(s.data());
    en.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (pipeStdin) {
        ::dup2(in[0], 0);
        ::close(in[1]);
      } else {
        int n = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::dup2(n, 0);
      }
      ::execve(exe.c_str(), a.data(), en.data());
      ::_exit(127);
    }
    if (pipeStdin) {
      ::close(in[0]);
      stdin_ = in[1];
    }
  }
  ~Proc() {
    closeStdin();
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && !status_; }
  void signal(int sig) { ::kill(pid_, sig); }
  void closeStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void writeStdin(const std::string& text) {
    if (stdin_ < 0) return;
    [[maybe_unused]] auto n = ::write(stdin_, text.data(), text.size());
  }
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }

  // The exit status (128+signal when killed), or empty after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    if (status_) return status_;
    eventually(
        [&] {
          int st = 0;
          if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
          }
          return false;
        },
        limit);
    return status_;
  }

private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

}  // namespace velmora::testing
