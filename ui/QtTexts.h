// Qt's own texts in the program's language: the standard buttons of every
// box and dialog ("Sì", "Annulla"), the platform's dialogs, and the few texts
// our platform layers leave to Qt's translation (the print preview's
// buttons). They follow a language switch at once: the translators are
// installed for Italian and removed for English, and Qt tells every open
// window.
//
// Invariants: one per application, made after it and gone before it; the
// program's own texts answer before Qt's catalogue, which may be missing
// (then Qt's standard texts stay English, the program's own do not).
#pragma once

#include <QTranslator>
#include <memory>

namespace ui {

class TQtTexts {
 public:
  TQtTexts();
  ~TQtTexts();
  TQtTexts(const TQtTexts&) = delete;
  TQtTexts& operator=(const TQtTexts&) = delete;

  // 1 Italian, 2 English (any other value is Italian).
  void Apply(int language);
  int Language() const { return language_; }
  // Whether Qt's Italian catalogue was found.
  bool CatalogueLoaded() const { return catalogueLoaded_; }

 private:
  class OwnTexts;
  QTranslator catalogue_;
  std::unique_ptr<OwnTexts> own_;
  bool catalogueLoaded_ = false;
  bool installed_ = false;
  int language_ = 0;
};

}  // namespace ui
