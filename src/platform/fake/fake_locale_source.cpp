/*
 * Answers locale queries from the public localeName, commands and files fields. Each request is
 * logged to calls under the mutex before the lookup, so a failed lookup is still recorded.
 */
#include "platform/fake/fake_locale_source.h"

#include "base/format.h"

namespace velmora::platform::fake {

Result<std::string> FakeLocaleSource::userDefaultLocaleName() {
  std::lock_guard lk(mu_);
  calls.push_back("localeName");
  if (!localeName) return fail("GetUserDefaultLocaleName: error 1");
  return *localeName;
}

// The lookup key is the program and its args joined with single spaces, so {"locale", {"-a"}} must
// be stored as "locale -a". With no args the key is just the program name.
Result<std::string> FakeLocaleSource::commandOutput(const std::string& program,
                                                    const std::vector<std::string>& args) {
  std::lock_guard lk(mu_);
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  calls.push_back("run " + line);
  auto it = commands.find(line);
  if (it == commands.end()) return fail(errorf("run %s: no such file or directory", program));
  return it->second;
}

Result<std::string> FakeLocaleSource::readFile(const std::string& path) {
  std::lock_guard lk(mu_);
  calls.push_back("read " + path);
  auto it = files.find(path);
  if (it == files.end()) return fail(errorf("open %s: no such file or directory", path));
  return it->second;
}

}  // namespace velmora::platform::fake
