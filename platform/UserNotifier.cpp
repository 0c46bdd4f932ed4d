/*
 * Supplies the refusing answer for each button set and a notifier that prints to stderr. Its Ask
 * waits for no input: it takes the answer from RefusingAnswer, prints it with the question and
 * returns it.
 */
#include "platform/UserNotifier.h"

#include <cstdio>

namespace platform {

namespace {
const char* Tag(NoticeKind kind) {
  return kind == NoticeKind::Error ? "error" : kind == NoticeKind::Warning ? "warning" : "info";
}
}  // namespace

TAnswer RefusingAnswer(TButtons buttons) {
  switch (buttons) {
    case TButtons::Ok: return TAnswer::Ok;
    case TButtons::OkCancel: return TAnswer::Cancel;
    // Leaves the switch for the final return, which also answers No for a value outside the
    // enumerators.
    case TButtons::YesNo: break;
  }
  return TAnswer::No;
}

void StderrNotifier::Notify(NoticeKind kind, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", Tag(kind), text.c_str());
}

TAnswer StderrNotifier::Ask(NoticeKind kind, const std::string& text, TButtons buttons) {
  const TAnswer a = RefusingAnswer(buttons);
  const char* choices = buttons == TButtons::YesNo      ? "yes/no"
                        : buttons == TButtons::OkCancel ? "ok/cancel"
                                                        : "ok";
  std::fprintf(stderr, "%s: %s [%s] -> %s\n", Tag(kind), text.c_str(), choices,
               a == TAnswer::No ? "no" : a == TAnswer::Cancel ? "cancel" : "ok");
  return a;
}

}  // namespace platform
