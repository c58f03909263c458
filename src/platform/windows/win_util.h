/*
 * Converts between UTF-8 and UTF-16 with the Windows code-page functions, turns error codes into
 * system text, and quotes arguments for CommandLineToArgvW. Every helper is inline and stateless,
 * and empty input gives empty output for the conversions.
 */
#pragma once
// Small helpers shared by the Windows bindings: UTF-8 ↔ UTF-16 and the
// command-line quoting that CommandLineToArgvW undoes.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

namespace velmora::platform::win {

inline std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  // The first call only measures; the input length is passed explicitly, so no terminator is
  // converted or added.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

inline std::string narrow(const wchar_t* w, int len) {
  if (!w || len <= 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

inline std::string narrow(const std::wstring& w) {
  return narrow(w.data(), static_cast<int>(w.size()));
}

// The system's text for an error code, without the trailing period.
inline std::string systemErrorText(DWORD code) {
  wchar_t* buf = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  // Falls back to "error N" when the system has no text for the code; trailing newlines and
  // periods are trimmed afterwards.
  std::string text = buf ? narrow(std::wstring(buf)) : "error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return text;
}

// Quotes one argument the way CommandLineToArgvW splits it back.
inline std::wstring quoteArg(const std::wstring& a) {
  // An argument with no space, tab or quote passes unchanged, while an empty one must be quoted to
  // survive splitting.
  if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    if (c == L'"') {
      // Backslashes before a quote are doubled and the quote is escaped: a\"b becomes "a\\\"b".
      out.append(slashes * 2 + 1, L'\\');
    } else {
      out.append(slashes, L'\\');
    }
    slashes = 0;
    out.push_back(c);
  }
  out.append(slashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

}  // namespace velmora::platform::win
