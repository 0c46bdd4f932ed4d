// The reason a print failed, as the printing layer words it (in English), in
// the program's language: the operator reads it under the print window's own
// error text. A reason it does not know stays as it is (an engine error, for
// example, keeps its own text).
#pragma once

#include <QString>
#include <string>

namespace ui {

// `language`: 1 Italian, 2 English.
QString PrintFailureText(const std::string& reason, int language);
// The reason for a template that cannot be read, from the parser's words
// (its file and the template's keys, which stay as they are).
std::string TemplateFailure(const std::string& reason);

}  // namespace ui
