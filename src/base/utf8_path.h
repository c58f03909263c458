#pragma once
// Paths are UTF-8 text throughout. std::filesystem::path and the file
// streams read a plain std::string in the ANSI code page on Windows, which
// cannot spell most user names, so every path is made through these.
#include <filesystem>
#include <string>
#include <string_view>

namespace velmora {

inline std::filesystem::path pathFromUTF8(std::string_view s) {
  return std::filesystem::path(std::u8string(s.begin(), s.end()));
}

inline std::string pathToUTF8(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

}  // namespace velmora
