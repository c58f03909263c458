#pragma once
// The message catalogue and T(). A catalogue file is a flat YAML map from
// message id to text, one file per language ("locales/<lang>.yaml").
//
// Named values: a text refers to a value as {Name} (letters, digits and "_");
// "{{" and "}}" stand for literal braces. A text that names a value the
// caller did not supply, or has an unmatched brace, fails to fill in.
#include <concepts>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::i18nutil {

// A named value as text; numbers are written in decimal.
class TemplateValue {
public:
  TemplateValue(std::string s) : text_(std::move(s)) {}
  TemplateValue(const char* s) : text_(s) {}
  TemplateValue(std::string_view s) : text_(s) {}
  template <std::integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) TemplateValue(I v) : text_(std::to_string(v)) {}
  const std::string& text() const { return text_; }

private:
  std::string text_;
};

using NamedValues = std::map<std::string, TemplateValue, std::less<>>;

// Fills the {Name} references of a message text.
Result<std::string> fill(std::string_view text, const NamedValues& values);

// Messages of every loaded language, with a default language that answers
// when the asked language lacks a catalogue.
class Bundle {
public:
  explicit Bundle(std::string defaultLanguage = "en") : default_(std::move(defaultLanguage)) {}

  // Parses a catalogue text for `language`, replacing messages of the same id.
  Result<void> addMessages(const std::string& language, std::string_view yamlText);
  // Loads a catalogue file; its language is the file name without ".yaml".
  Result<void> loadMessageFile(const std::string& path);

  const std::string& defaultLanguage() const { return default_; }
  // nullptr when no catalogue of that language was loaded.
  const std::map<std::string, std::string, std::less<>>* messages(std::string_view language) const;

private:
  std::string default_;
  std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>> langs_;
};

class Localizer {
public:
  Localizer(std::shared_ptr<const Bundle> bundle, std::string language);
  const std::string& language() const { return language_; }
  // The text of `id` in the localizer's language (the default language's
  // catalogue when that language has none), named values filled in.
  Result<std::string> Localize(std::string_view id, const NamedValues& values = {}) const;

private:
  std::shared_ptr<const Bundle> bundle_;
  std::string language_;
};

// The catalogue file of a base language under the resource folder.
std::string catalogueFile(const std::string& resourceDir, const std::string& base);

// Loads the catalogue of `base` from "<resourceDir>/locales/<base>.yaml" into
// a bundle whose default language is English, and makes a localizer for
// `base`. A language we do not ship falls back to the English catalogue; a
// catalogue that exists but does not parse is an error.
Result<std::shared_ptr<const Localizer>> LoadLocalizer(const std::string& resourceDir,
                                                       const std::string& base);

// The localizer T() uses; set once at start-up, read from any thread.
void SetLocalizer(std::shared_ptr<const Localizer> localizer);
std::shared_ptr<const Localizer> CurrentLocalizer();

// The text for a message id. Never fails: a lookup error is logged and the
// id itself is returned.
std::string T(std::string_view id, const NamedValues& values = {});

}  // namespace velmora::i18nutil
