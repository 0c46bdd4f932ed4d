// How the dataset layer reports: database errors named after the component,
// the provider's update error, the class library's texts chosen once, and
// the application's exception hook.
//
// - DatabaseError(text, component) raises platform::EDatabaseError with
//   "Name: text" when the component has a name, else the text.
// - The exception hook is called synchronously on the caller's thread; it
//   must not run a nested event loop (a window shows its box later). It
//   ignores platform::ESilentAbort. By default it writes through
//   platform::StderrNotifier.
#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Exceptions.h"

namespace datalayer {

class TComponent;

// The class library's texts this layer raises.
namespace texts {
inline constexpr const char* kDataSetOpen = "Cannot perform this operation on an open dataset";
inline constexpr const char* kDataSetClosed = "Cannot perform this operation on a closed dataset";
inline constexpr const char* kNotEditing = "Dataset not in edit or insert mode";
inline constexpr const char* kNotBrowsing = "Dataset not in browse mode";
inline constexpr const char* kDataSetReadOnly = "Cannot modify a read-only dataset";
inline constexpr const char* kDataSetEmpty = "Cannot perform this operation on an empty dataset";
inline constexpr const char* kFieldNotFound = "Field '%s' not found";
inline constexpr const char* kFieldRequired = "Field '%s' must have a value";
inline constexpr const char* kFieldReadOnly = "Field '%s' cannot be modified";
inline constexpr const char* kFieldTypeMismatch = "Type mismatch for field '%s', expecting: %s actual: %s";
inline constexpr const char* kFieldSizeMismatch = "Size mismatch for field '%s', expecting: %d actual: %d";
inline constexpr const char* kFieldAccessError = "Cannot access field '%s' as type %s";
inline constexpr const char* kDuplicateFieldName = "Duplicate field name '%s'";
inline constexpr const char* kFieldNameMissing = "Field name missing";
inline constexpr const char* kInvalidFieldSize = "Invalid field size";
inline constexpr const char* kNotIndexField = "Field '%s' is not in the current index";
inline constexpr const char* kRecordNotFound = "Record not found";
inline constexpr const char* kBookmarkNotFound = "Bookmark not found";
inline constexpr const char* kIndexNotFound = "Index '%s' not found";
inline constexpr const char* kDuplicateIndexName = "Duplicate index name '%s'";
inline constexpr const char* kNoIndexForFields = "No index for fields '%s'";
inline constexpr const char* kParameterNotFound = "Parameter '%s' not found";
inline constexpr const char* kCircularDataLink = "Circular data links are not allowed";
inline constexpr const char* kNotConnected = "Cannot perform this operation on a closed database";
inline constexpr const char* kSQLNotSupported = "SQL not supported";
inline constexpr const char* kExecuteNotSupported = "Provider execute not supported";
inline constexpr const char* kInvalidComponentName = "'%s' is not a valid component name";
inline constexpr const char* kDuplicateComponentName = "A component named %s already exists";
inline constexpr const char* kCannotAssign = "Cannot assign a %s to a %s";
inline constexpr const char* kListIndexError = "List index out of bounds (%s)";
inline constexpr const char* kStreamRead = "Stream read error";
inline constexpr const char* kStreamWrite = "Stream write error";
inline constexpr const char* kVariantCast = "Could not convert variant of type (%s) into type (%s)";
inline constexpr const char* kVariantOverflow = "Overflow while converting variant of type (%s) into type (%s)";
inline constexpr const char* kInvalidDateTime = "'%s' is not a valid date and time";
inline constexpr const char* kInvalidFloat = "'%s' is not a valid floating point value";
inline constexpr const char* kFieldRange = "%s is not a valid value for field '%s'. The allowed range is %s to %s";
inline constexpr const char* kDataSetMissing = "Field '%s' has no dataset";
inline constexpr const char* kInvalidFieldKind = "Invalid FieldKind";
inline constexpr const char* kInvalidBoolean = "'%s' is not a valid boolean value";
}  // namespace texts

// `format` with each "%s" or "%d" replaced by the next argument, as data.
std::string FormatText(std::string_view format, std::initializer_list<std::string_view> args);

[[noreturn]] void DatabaseError(const std::string& message, const TComponent* component = nullptr);
[[noreturn]] void DatabaseErrorFmt(std::string_view format,
                                   std::initializer_list<std::string_view> args,
                                   const TComponent* component = nullptr);
// Raises platform::ESilentAbort (an operation a handler chose to abort).
[[noreturn]] void Abort();

// A failed update as a provider reports it.
class EUpdateError : public platform::EDatabaseError {
 public:
  EUpdateError(const std::string& message, std::string context, int errorCode, int previousError)
      : EDatabaseError(message),
        context_(std::move(context)),
        errorCode_(errorCode),
        previousError_(previousError) {}
  const std::string& Context() const { return context_; }
  int ErrorCode() const { return errorCode_; }
  int PreviousError() const { return previousError_; }

 private:
  std::string context_;
  int errorCode_;
  int previousError_;
};

// The application's exception handler.
using TExceptionHook = std::function<void(const std::exception& error)>;
// Installs a hook (empty: the default); answers the previous one.
TExceptionHook SetExceptionHook(TExceptionHook hook);
// Hands the exception to the hook.
void HandleException(const std::exception& error);
// The same for the exception being handled (inside a catch block; nothing
// outside one); one that is no std::exception is reported as "Unknown
// exception".
void HandleCurrentException();

}  // namespace datalayer
