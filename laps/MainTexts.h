// The main window's table of translated texts. The lap engine's keys come
// first; the window adds its own keys to the same table. Texts are the
// engine's 8-bit text and are kept exactly as the program has always shown
// them, misspellings included.
#pragma once

#include <span>

#include "laps/Translations.h"

namespace laps {

std::span<const TTranslatedText> MainWindowTexts();

}  // namespace laps
