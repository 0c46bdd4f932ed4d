// The program's settings store: one INI file, by default
// $XDG_CONFIG_HOME/Tarnquil/KorvexFree.ini. The program's values lie at the
// root of the file; other parts keep groups of their own in it.
//
// Invariants:
// - `Get` gives a root value's UTF-8 text as it stands in the file, also a
//   hand-edited value with unquoted "," or ";" (which the INI reader of the
//   writing library would split or cut). Writing any key keeps every such
//   value's text.
// - The folder is made 0700 and the file 0600 (it holds secrets).
// - An existing file that cannot be read (access, format) gives one error
//   naming it (`LoadError`); the store then answers with defaults and never
//   writes the file.
// Window thread only.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/SettingsSource.h"

namespace platform {

class SettingsStore : public SettingsSource {
 public:
  // $XDG_CONFIG_HOME (or ~/.config) + "/Tarnquil/KorvexFree.ini".
  static std::string DefaultPath();

  // Reads the file at `path`, creating it (and its folder) when missing.
  explicit SettingsStore(std::string path);

  std::optional<std::string> Get(const std::string& key) const override;

  const std::string& Path() const { return path_; }
  // Empty, or why the existing file could not be read.
  const std::string& LoadError() const { return loadError_; }

  // Root values; false when the file cannot be written (or was not read).
  bool SetString(const std::string& key, const std::string& value);
  bool SetInt(const std::string& key, int value);
  bool SetBool(const std::string& key, bool value);

 private:
  bool Load();

  std::string path_;
  std::string loadError_;
  std::map<std::string, std::string> values_;
};

}  // namespace platform
