// See QtTexts.h. Our own table answers by Qt's context and source text; a
// text it does not hold goes on to Qt's catalogue.
#include "ui/QtTexts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <cstring>

#include "laps/Translations.h"

namespace ui {
namespace {

struct OwnText {
  const char* context;
  const char* source;
  const char* italian;
};

// The print preview names its buttons through its dialog's translation.
constexpr OwnText kOwnTexts[] = {
    {"QDialog", "Print", "Stampa"},
    {"QDialog", "Close", "Chiudi"},
};

}  // namespace

class TQtTexts::OwnTexts : public QTranslator {
 public:
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* sourceText, const char* /*disambiguation*/,
                    int /*n*/) const override {
    if (context == nullptr || sourceText == nullptr) return {};
    for (const OwnText& t : kOwnTexts)
      if (std::strcmp(t.context, context) == 0 && std::strcmp(t.source, sourceText) == 0)
        return QString::fromUtf8(t.italian);
    return {};
  }
};

TQtTexts::TQtTexts() : own_(std::make_unique<OwnTexts>()) {
  catalogueLoaded_ = catalogue_.load("qtbase_it", QLibraryInfo::path(QLibraryInfo::TranslationsPath));
}

TQtTexts::~TQtTexts() { Apply(laps::TLangDispatcher::kEnglish); }

void TQtTexts::Apply(int language) {
  language_ = language == laps::TLangDispatcher::kEnglish ? language : laps::TLangDispatcher::kItalian;
  const bool italian = language_ == laps::TLangDispatcher::kItalian;
  if (italian == installed_ || QCoreApplication::instance() == nullptr) return;
  installed_ = italian;
  if (italian) {
    // The last installed answers first.
    if (catalogueLoaded_) QCoreApplication::installTranslator(&catalogue_);
    QCoreApplication::installTranslator(own_.get());
  } else {
    QCoreApplication::removeTranslator(own_.get());
    if (catalogueLoaded_) QCoreApplication::removeTranslator(&catalogue_);
  }
}

}  // namespace ui
