// Database errors, the text formatter and the exception hook. The hook is
// process-wide like the application object it stands for; a mutex guards
// its replacement, and the call runs on a copy so a hook may replace itself.
#include "dbengine/components/datalayer/DbErrors.h"

#include <mutex>

#include "dbengine/components/datalayer/Classes.h"
#include "platform/UserNotifier.h"

namespace datalayer {

std::string FormatText(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string message;
  auto arg = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    const bool marker = format[i] == '%' && i + 1 < format.size() &&
                        (format[i + 1] == 's' || format[i + 1] == 'd');
    if (marker) {
      if (arg != args.end()) message += *arg++;
      ++i;
    } else {
      message += format[i];
    }
  }
  return message;
}

void DatabaseError(const std::string& message, const TComponent* component) {
  if (component != nullptr && !component->Name().empty()) {
    throw platform::EDatabaseError(component->Name() + ": " + message);
  }
  throw platform::EDatabaseError(message);
}

void DatabaseErrorFmt(std::string_view format, std::initializer_list<std::string_view> args,
                      const TComponent* component) {
  DatabaseError(FormatText(format, args), component);
}

void Abort() { throw platform::ESilentAbort(); }

namespace {

std::mutex hookMutex;
TExceptionHook& Hook() {
  static TExceptionHook hook;
  return hook;
}

void DefaultHook(const std::exception& error) {
  platform::StderrNotifier().Notify(platform::NoticeKind::Error, error.what());
}

}  // namespace

TExceptionHook SetExceptionHook(TExceptionHook hook) {
  std::lock_guard<std::mutex> lock(hookMutex);
  TExceptionHook previous = std::move(Hook());
  Hook() = std::move(hook);
  return previous;
}

void HandleException(const std::exception& error) {
  if (dynamic_cast<const platform::ESilentAbort*>(&error) != nullptr) return;
  TExceptionHook hook;
  {
    std::lock_guard<std::mutex> lock(hookMutex);
    hook = Hook();
  }
  if (hook) {
    hook(error);
  } else {
    DefaultHook(error);
  }
}

void HandleCurrentException() {
  if (!std::current_exception()) return;  // called outside a handler: nothing to report
  try {
    throw;
  } catch (const std::exception& error) {
    HandleException(error);
  } catch (...) {
    HandleException(platform::Exception("Unknown exception"));
  }
}

}  // namespace datalayer
