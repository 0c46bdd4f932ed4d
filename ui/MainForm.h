// The main window's own texts: its IDS_n table (the lap engine's keys and the
// window's, Italian then English, engine 8-bit text) and the captions, titles
// and hints of its controls in both languages (UTF-8).
#pragma once

#include <span>

#include "laps/Translations.h"

namespace ui {

// The lap engine's texts followed by the window's.
std::span<const laps::TTranslatedText> MainFormTexts();

struct ControlText {
  const char* name;  // object name
  const char* italian;
  const char* english;  // nullptr: as Italian
  const char* hintItalian = nullptr;
  const char* hintEnglish = nullptr;
};
std::span<const ControlText> MainFormControls();

}  // namespace ui
