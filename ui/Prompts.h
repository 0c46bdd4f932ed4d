// Prompts: the program's one message-box interface. Engine and data-module
// text arrives as Windows-1252 through platform::UserNotifier and is converted
// once here; the windows' own texts arrive as QString. Every box carries the
// application title and shows its text as plain text, never as markup.
// `QtPrompts` shows real boxes (window thread only); tests script answers.
#pragma once

#include <QString>
#include <string>

#include "platform/UserNotifier.h"

class QWidget;

namespace ui {

// The application title, caption of every box and of the main window.
inline constexpr char kAppTitle[] = "Korvex Splindar";

class Prompts : public platform::UserNotifier {
 public:
  void Notify(platform::NoticeKind kind, const std::string& text) override;
  platform::TAnswer Ask(platform::NoticeKind kind, const std::string& text,
                        platform::TButtons buttons) override;

  // A box with the given buttons; its answer.
  virtual platform::TAnswer Show(platform::NoticeKind kind, const QString& text,
                                 platform::TButtons buttons) = 0;
  // An input box holding `value`; false on Cancel (value unchanged).
  virtual bool InputQuery(const QString& caption, const QString& prompt, QString& value) = 0;
};

class QtPrompts : public Prompts {
 public:
  // Boxes are modal over `parent` (none: over the active window).
  explicit QtPrompts(QWidget* parent = nullptr) : parent_(parent) {}
  void SetParent(QWidget* parent) { parent_ = parent; }

  platform::TAnswer Show(platform::NoticeKind kind, const QString& text,
                         platform::TButtons buttons) override;
  bool InputQuery(const QString& caption, const QString& prompt, QString& value) override;

 private:
  QWidget* parent_;
};

}  // namespace ui
