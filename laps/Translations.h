// Translated texts: each form keeps a table of its own `IDS_n` texts,
// Italian first, English second; the dispatcher holds the language chosen
// by the setting "lingua" (1 Italian, 2 English; any other value is 1). A
// text is looked up when it is shown, and an empty English text falls back
// to the Italian one.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/SettingsSource.h"

namespace laps {

struct TTranslatedText {
  const char* key;  // "IDS_1"
  const char* italian;
  const char* english;
};

class TLangDispatcher {
 public:
  static constexpr int kItalian = 1;
  static constexpr int kEnglish = 2;

  explicit TLangDispatcher(int language = kItalian) { SetLanguage(language); }
  // The language of the "lingua" setting.
  static TLangDispatcher FromSettings(const platform::SettingsSource& settings);

  int Language() const { return language_; }
  void SetLanguage(int language) {
    language_ = language == kEnglish ? kEnglish : kItalian;
  }

 private:
  int language_ = kItalian;
};

// One form's table.
class TsiLang {
 public:
  TsiLang(const TLangDispatcher& dispatcher, std::span<const TTranslatedText> table)
      : dispatcher_(dispatcher), table_(table) {}
  // The text of `key` in the active language; empty for an unknown key.
  std::string GetText(std::string_view key) const;

 private:
  const TLangDispatcher& dispatcher_;
  std::span<const TTranslatedText> table_;
};

}  // namespace laps
