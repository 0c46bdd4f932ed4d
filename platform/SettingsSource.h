// Read-only access to the program's settings, without Qt. The settings store
// (platform/settings/) implements it; tests and tools fill a `MemorySettings`.
//
// One reading rule for every reader, kept here; a store implements only `Get`:
// - every read names its default, which a missing key gives;
// - a secret read with GetSecret that is empty or only blanks is unset;
// - integers: optional blanks, an optional sign and decimal digits within
//   32 bits; booleans: "true"/"false" in any case, or "1"/"0";
// - a value of any other form reads as the default and is reported once per
//   key, by key only (values may be secrets), through the wrong-form hook.
#pragma once

#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>

namespace platform {

class SettingsSource {
 public:
  // Told the key of a value of the wrong form, once per key.
  using WrongFormHook = std::function<void(const std::string& key)>;

  SettingsSource();
  virtual ~SettingsSource() = default;
  // The raw text of `key`, or nothing when it is not set.
  virtual std::optional<std::string> Get(const std::string& key) const = 0;

  std::string GetString(const std::string& key, const std::string& def) const;
  // A password or key: a value that is empty or only blanks counts as unset
  // and reads as `def`, so a cleared secret never becomes an empty one.
  std::string GetSecret(const std::string& key, const std::string& def) const;
  int GetInt(const std::string& key, int def) const;
  bool GetBool(const std::string& key, bool def) const;

  // Reports `key` as holding a value of the wrong form (also for a caller's
  // own rule, such as a number out of its range), once per key.
  void ReportWrongForm(const std::string& key) const;
  // The default hook writes one line naming the key to stderr.
  void SetWrongFormHook(WrongFormHook hook);
  // How many keys were reported.
  size_t WrongFormCount() const;

 private:
  struct Reports;
  std::shared_ptr<Reports> reports_;
};

class MemorySettings : public SettingsSource {
 public:
  std::optional<std::string> Get(const std::string& key) const override;
  void Set(const std::string& key, const std::string& value) { values_[key] = value; }
  void Remove(const std::string& key) { values_.erase(key); }

 private:
  std::map<std::string, std::string> values_;
};

}  // namespace platform
