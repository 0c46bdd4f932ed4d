// Prompts; see Prompts.h.
#include "ui/Prompts.h"

#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>

#include "platform/TextEncoding.h"

namespace ui {

// Shows notices, questions and input boxes, and reports what the user chose. Notify and Ask both
// convert engine text and end in the virtual Show, so an implementation supplies Show and
// InputQuery and receives QString. QtPrompts::Show translates the notice kind and button set into
// Qt's values, runs the box, then translates the pressed button back.
void Prompts::Notify(platform::NoticeKind kind, const std::string& text) {
  Show(kind, QString::fromStdString(platform::Cp1252ToUtf8(text)), platform::TButtons::Ok);
}

platform::TAnswer Prompts::Ask(platform::NoticeKind kind, const std::string& text,
                               platform::TButtons buttons) {
  return Show(kind, QString::fromStdString(platform::Cp1252ToUtf8(text)), buttons);
}

namespace {

QMessageBox::Icon IconOf(platform::NoticeKind kind) {
  switch (kind) {
    case platform::NoticeKind::Error: return QMessageBox::Critical;
    case platform::NoticeKind::Warning: return QMessageBox::Warning;
    case platform::NoticeKind::Information: return QMessageBox::Information;
  }
  // Reached only by a value outside the three named kinds; the box then has no icon.
  return QMessageBox::NoIcon;
}

QMessageBox::StandardButtons ButtonsOf(platform::TButtons buttons) {
  switch (buttons) {
    case platform::TButtons::Ok: return QMessageBox::Ok;
    case platform::TButtons::OkCancel: return QMessageBox::Ok | QMessageBox::Cancel;
    case platform::TButtons::YesNo: return QMessageBox::Yes | QMessageBox::No;
  }
  return QMessageBox::Ok;
}

// A result that is none of the four buttons goes to RefusingAnswer, which gets the button set
// because the answer has to suit the choices offered.
platform::TAnswer AnswerOf(int button, platform::TButtons buttons) {
  switch (button) {
    case QMessageBox::Ok: return platform::TAnswer::Ok;
    case QMessageBox::Cancel: return platform::TAnswer::Cancel;
    case QMessageBox::Yes: return platform::TAnswer::Yes;
    case QMessageBox::No: return platform::TAnswer::No;
    default: return platform::RefusingAnswer(buttons);
  }
}

}  // namespace

platform::TAnswer QtPrompts::Show(platform::NoticeKind kind, const QString& text,
                                  platform::TButtons buttons) {
  QMessageBox box(IconOf(kind), QString::fromUtf8(kAppTitle), text, ButtonsOf(buttons), parent_);
  box.setTextFormat(Qt::PlainText);
  // exec() holds the caller here, still handling events, until the box closes.
  return AnswerOf(box.exec(), buttons);
}

bool QtPrompts::InputQuery(const QString& caption, const QString& prompt, QString& value) {
  QInputDialog box(parent_);
  box.setWindowTitle(caption);
  box.setLabelText(prompt);
  box.setTextValue(value);
  // The label guesses rich text; a prompt is never markup.
  for (auto* label : box.findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
  if (box.exec() != QDialog::Accepted) return false;
  // Written only once accepted, which keeps the caller's text on Cancel. An accepted empty text
  // still returns true, so test the result and not the string.
  value = box.textValue();
  return true;
}

}  // namespace ui
