#pragma once
// In-memory locale sources: tests say what the OS answers and see what was
// asked.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/locale_source.h"

namespace velmora::platform::fake {

class FakeLocaleSource final : public LocaleSource {
public:
  // Unset: the locale-name call fails.
  std::optional<std::string> localeName;
  // "program arg1 arg2" → standard output; a missing entry fails as an
  // absent program would.
  std::map<std::string, std::string> commands;
  // path → contents; a missing entry is unreadable.
  std::map<std::string, std::string> files;

  std::vector<std::string> calls;  // "localeName", "run <cmd>", "read <path>"

  Result<std::string> userDefaultLocaleName() override;
  Result<std::string> commandOutput(const std::string& program,
                                    const std::vector<std::string>& args) override;
  Result<std::string> readFile(const std::string& path) override;

private:
  std::mutex mu_;
};

}  // namespace velmora::platform::fake
