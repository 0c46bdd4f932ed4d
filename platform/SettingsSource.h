// Read-only access to the program's settings, without Qt. The program's
// settings store implements it; tests and tools fill a `MemorySettings`.
// Every read names its default, as the settings store does.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace platform {

class SettingsSource {
 public:
  virtual ~SettingsSource() = default;
  // The raw text of `key`, or nothing when it is not set.
  virtual std::optional<std::string> Get(const std::string& key) const = 0;

  std::string GetString(const std::string& key, const std::string& def) const;
  // A value that is no whole number gives `def`.
  int GetInt(const std::string& key, int def) const;
  // "1", "true", "yes" (any case) are true; "0", "false", "no" false; else `def`.
  bool GetBool(const std::string& key, bool def) const;
};

class MemorySettings : public SettingsSource {
 public:
  std::optional<std::string> Get(const std::string& key) const override;
  void Set(const std::string& key, const std::string& value) { values_[key] = value; }
  void Remove(const std::string& key) { values_.erase(key); }
  // Reads "key=value" lines; blank lines and lines starting with '#' are
  // skipped. Returns false when the file cannot be read.
  bool LoadFile(const std::string& path);

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace platform
