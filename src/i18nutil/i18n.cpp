/*
 * Loads per-language YAML message catalogues into a Bundle, picks one through a Localizer, and
 * fills {Name} references in the chosen text. LoadLocalizer builds a bundle whose default is
 * English. It checks that the asked base language is a plain lowercase code with a shipped file,
 * and otherwise loads English. The caller then installs the result with SetLocalizer. T() reads
 * the installed localizer atomically on each call, so a later SetLocalizer affects later calls,
 * and T() turns every failure into a logged error plus the id itself.
 */
#include "i18nutil/i18n.h"

#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "base/log.h"
#include "base/utf8_path.h"

namespace velmora::i18nutil {

namespace {

// Letters, digits and underscore; the unsigned char cast keeps std::isalnum defined for bytes
// above 127.
bool nameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Base languages come from a normalized tag; anything else must not reach a
// file path.
bool plainLanguage(std::string_view lang) {
  // Only two or three lowercase ASCII letters pass: "de" and "fil" do, while "DE", "pt-BR" and
  // "../en" fail.
  if (lang.size() < 2 || lang.size() > 3) return false;
  for (char c : lang) {
    if (c < 'a' || c > 'z') return false;
  }
  return true;
}

// A function-local static, so the slot exists before any SetLocalizer or T() call whatever the
// static initialisation order; it starts empty.
std::atomic<std::shared_ptr<const Localizer>>& installed() {
  static std::atomic<std::shared_ptr<const Localizer>> l;
  return l;
}

}  // namespace

Result<std::string> fill(std::string_view text, const NamedValues& values) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Scans once, left to right. "{{" and "}}" each emit one brace, a lone "}" is an error, and a
    // "{" opens a name up to the next "}". Example: "Hi {{x}} {Name}" with Name=Ann gives "Hi {x}
    // Ann".
    if (c == '{' && i + 1 < text.size() && text[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        out += '}';
        ++i;
        continue;
      }
      return fail(errorf("unmatched \"}\" at offset %d", static_cast<int>(i)));
    }
    if (c != '{') {
      out += c;
      continue;
    }
    // The name ends at the first "}", so "{a{b}" yields the name "a{b", which then fails the
    // name-character check.
    auto close = text.find('}', i + 1);
    if (close == std::string_view::npos)
      return fail(errorf("unclosed \"{\" at offset %d", static_cast<int>(i)));
    auto name = text.substr(i + 1, close - i - 1);
    if (name.empty() || !std::all_of(name.begin(), name.end(), nameChar)) {
      return fail(errorf("bad value name %q", name));
    }
    auto it = values.find(name);
    if (it == values.end()) return fail(errorf("no value for %q", name));
    out += it->second.text();
    // Jumps to the closing brace; the loop's ++i then resumes just after it.
    i = close;
  }
  return out;
}

Result<void> Bundle::addMessages(const std::string& language, std::string_view yamlText) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yamlText));
  } catch (const YAML::Exception& e) {
    return fail(errorf("parse %s catalogue: %s", language, e.what()));
  }
  // The language's map is created before the content is checked, so an empty YAML document still
  // registers an empty catalogue that messages() finds. Entries read before a bad entry are kept.
  auto& msgs = langs_[language];
  if (root.IsNull()) return {};
  if (!root.IsMap()) return fail(errorf("%s catalogue: top level is not a map of message ids", language));
  for (const auto& kv : root) {
    if (!kv.first.IsScalar()) return fail(errorf("%s catalogue: a message id is not a text", language));
    auto id = kv.first.Scalar();
    if (!kv.second.IsScalar()) return fail(errorf("%s catalogue: message %q is not a text", language, id));
    // An id seen again, in this text or an earlier one for the same language, overwrites the older
    // text.
    msgs[id] = kv.second.Scalar();
  }
  return {};
}

Result<void> Bundle::loadMessageFile(const std::string& path) {
  std::ifstream in(pathFromUTF8(path), std::ios::binary);
  if (!in) return fail(errorf("open %s: no such file or not readable", path));
  std::ostringstream ss;
  ss << in.rdbuf();
  // The language comes from the file stem: "locales/ru.yaml" registers "ru".
  auto r = addMessages(pathToUTF8(pathFromUTF8(path).stem()), ss.str());
  if (!r) return fail(errorf("%s: %w", path, r.error()));
  return {};
}

const std::map<std::string, std::string, std::less<>>* Bundle::messages(std::string_view language) const {
  auto it = langs_.find(language);
  return it == langs_.end() ? nullptr : &it->second;
}

Localizer::Localizer(std::shared_ptr<const Bundle> bundle, std::string language)
    : bundle_(std::move(bundle)), language_(std::move(language)) {}

Result<std::string> Localizer::Localize(std::string_view id, const NamedValues& values) const {
  const auto* msgs = bundle_->messages(language_);
  std::string_view lang = language_;
  // Falls back to the default language only when the whole catalogue is missing; a catalogue that
  // lacks one id is an error, not a fallback.
  if (!msgs) {
    msgs = bundle_->messages(bundle_->defaultLanguage());
    lang = bundle_->defaultLanguage();
  }
  if (!msgs) return fail(errorf("no catalogue for language %q", language_));
  auto it = msgs->find(id);
  if (it == msgs->end()) return fail(errorf("message %q not found in language %q", id, lang));
  auto text = fill(it->second, values);
  if (!text) return fail(errorf("message %q: %w", id, text.error()));
  return *text;
}

std::string catalogueFile(const std::string& resourceDir, const std::string& base) {
  return pathToUTF8(pathFromUTF8(resourceDir) / "locales" / pathFromUTF8(base + ".yaml"));
}

Result<std::shared_ptr<const Localizer>> LoadLocalizer(const std::string& resourceDir,
                                                       const std::string& base) {
  auto bundle = std::make_shared<Bundle>("en");
  std::string lang = base;
  std::error_code ec;
  // An error from exists() leaves it false, so an unreadable path counts as not shipped.
  if (!plainLanguage(base) || !std::filesystem::exists(pathFromUTF8(catalogueFile(resourceDir, base)), ec)) {
    // Not a language we ship: English rather than no client at all.
    logging::warningf("No catalogue for language %q, using English", base);
    lang = bundle->defaultLanguage();
  }
  // If the English file itself is missing or does not parse, this fails and no localizer is made.
  if (auto r = bundle->loadMessageFile(catalogueFile(resourceDir, lang)); !r) return fail(r.error());
  return std::make_shared<const Localizer>(std::move(bundle), lang);
}

void SetLocalizer(std::shared_ptr<const Localizer> localizer) {
  installed().store(std::move(localizer));
}

std::shared_ptr<const Localizer> CurrentLocalizer() {
  return installed().load();
}

std::string T(std::string_view id, const NamedValues& values) {
  auto l = CurrentLocalizer();
  // Before any SetLocalizer, every call logs an error and returns the id.
  Result<std::string> text = l ? l->Localize(id, values) : fail("no message catalogue loaded");
  if (!text) {
    logging::errorf("Error localisation for '%s': %v", id, text.error());
    return std::string(id);
  }
  return *text;
}

}  // namespace velmora::i18nutil
