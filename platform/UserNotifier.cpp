#include "platform/UserNotifier.h"

#include <cstdio>

namespace platform {

void StderrNotifier::Notify(NoticeKind kind, const std::string& text) {
  const char* tag = kind == NoticeKind::Error ? "error" : kind == NoticeKind::Warning ? "warning" : "info";
  std::fprintf(stderr, "%s: %s\n", tag, text.c_str());
}

}  // namespace platform
