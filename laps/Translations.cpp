/*
 * Finds a form's text by scanning its table, where the first row with the key wins, and reads the
 * dispatcher's language anew at each call.
 */
#include "laps/Translations.h"

#include "platform/SettingKeys.h"

namespace laps {

TLangDispatcher TLangDispatcher::FromSettings(const platform::SettingsSource& settings) {
  return TLangDispatcher(settings.GetInt(platform::kLinguaKey, kItalian));
}

std::string TsiLang::GetText(std::string_view key) const {
  for (const TTranslatedText& t : table_) {
    if (key != t.key) continue;
    if (dispatcher_.Language() == TLangDispatcher::kEnglish && t.english && *t.english) return t.english;
    return t.italian;
  }
  return {};
}

}  // namespace laps
