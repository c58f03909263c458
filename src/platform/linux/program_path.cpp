/*
 * Resolves a program name to the absolute path of an executable regular file by walking a
 * colon-separated folder list in order and returning the first hit. The system look-up uses only
 * the fixed folder list, while the user look-up tries $PATH first and then that list. A name
 * holding a slash is never searched and must itself be absolute and runnable.
 */
#include "platform/linux/program_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace velmora::platform::linuxos {

namespace {

// sbin first: packaged daemons live there, and a service's PATH often lacks it.
constexpr std::string_view kSystemDirs = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// stat follows links, so a link to an executable regular file passes; access checks X_OK against
// the real user and group.
bool runnable(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string search(const std::string& name, std::string_view dirs) {
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const auto dir = dirs.substr(0, colon);
    // The last entry has no colon, and the empty view then ends the loop: "/a::b:/c" yields "/a",
    // "", "b" and "/c", of which only "/a" and "/c" are tried.
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = std::string(dir) + "/" + name;
    if (runnable(candidate)) return candidate;
  }
  return {};
}

}  // namespace

std::string findSystemProgram(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos)
    return name.front() == '/' && runnable(name) ? name : std::string{};
  return search(name, kSystemDirs);
}

std::string findUserProgram(const std::string& name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string::npos)
    return name.front() == '/' && runnable(name) ? name : std::string{};
  const char* path = std::getenv("PATH");
  if (auto found = search(name, path ? path : ""); !found.empty()) return found;
  return search(name, kSystemDirs);
}

}  // namespace velmora::platform::linuxos
