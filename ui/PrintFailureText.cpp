// See PrintFailureText.h. Each known reason is a fixed text or a text around
// one inserted part (a printer's name, a file, a count), matched by its
// beginning and end; the inserted part is carried over as it is.
#include "ui/PrintFailureText.h"

#include "laps/Translations.h"

namespace ui {
namespace {

struct KnownReason {
  const char* before;  // the English text before the inserted part
  const char* after;   // and after it ("" when nothing is inserted)
  bool inserts;
  const char* italianBefore;
  const char* italianAfter;
};

constexpr KnownReason kReasons[] = {
    {"no printer is installed", "", false, "nessuna stampante \xC3\xA8 installata", ""},
    {"the report has no page", "", false, "la stampa non ha pagine", ""},
    {"the printer \"", "\" refused the job", true, "la stampante \"", "\" ha rifiutato la stampa"},
    {"the printer \"", "\" did not take the job", true, "la stampante \"", "\" non ha accettato la stampa"},
    {"cannot write ", "", true, "impossibile scrivere ", ""},
    {"cannot finish ", "", true, "impossibile completare ", ""},
    {"more than ", " pages", true, "pi\xC3\xB9 di ", " pagine"},
};

const std::string kTemplateFailure = "the report template cannot be read: ";

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

QString PrintFailureText(const std::string& reason, int language) {
  const QString asIs = QString::fromStdString(reason);
  if (language == laps::TLangDispatcher::kEnglish) return asIs;
  if (reason.compare(0, kTemplateFailure.size(), kTemplateFailure) == 0)
    return QString::fromUtf8("il modello di stampa non \xC3\xA8 leggibile: ") +
           QString::fromStdString(reason.substr(kTemplateFailure.size()));
  for (const KnownReason& k : kReasons) {
    const std::string before = k.before, after = k.after;
    if (!k.inserts) {
      if (reason == before) return QString::fromUtf8(k.italianBefore);
      continue;
    }
    if (reason.size() <= before.size() + after.size() || reason.compare(0, before.size(), before) != 0 ||
        !EndsWith(reason, after))
      continue;
    const std::string part = reason.substr(before.size(), reason.size() - before.size() - after.size());
    return QString::fromUtf8(k.italianBefore) + QString::fromStdString(part) + QString::fromUtf8(k.italianAfter);
  }
  return asIs;
}

std::string TemplateFailure(const std::string& reason) { return kTemplateFailure + reason; }

}  // namespace ui
