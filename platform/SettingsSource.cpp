/*
 * Turns the raw text a store's Get returns into strings, secrets, integers and booleans, giving
 * the caller's default when the key is missing. GetInt and GetBool hand the key of a value they
 * cannot parse to ReportWrongForm, which notes it under a mutex and tells the hook or stderr the
 * first time. The defaults themselves are not checked.
 */
#include "platform/SettingsSource.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <set>

#include "platform/TrimBlanks.h"

namespace platform {

// Held through a shared_ptr, so copies of a source share the reported keys and the hook.
struct SettingsSource::Reports {
  std::mutex mu;
  std::set<std::string> keys;
  WrongFormHook hook;
};

SettingsSource::SettingsSource() : reports_(std::make_shared<Reports>()) {}

void SettingsSource::ReportWrongForm(const std::string& key) const {
  WrongFormHook hook;
  {
    std::lock_guard<std::mutex> g(reports_->mu);
    if (!reports_->keys.insert(key).second) return;
    hook = reports_->hook;
  }
  // Runs on a copy after the lock is released, so a hook may call back into this object without
  // deadlocking.
  if (hook) {
    hook(key);
  } else {
    std::fprintf(stderr, "settings: the value of \"%s\" has the wrong form; its default is used\n",
                 key.c_str());
  }
}

void SettingsSource::SetWrongFormHook(WrongFormHook hook) {
  std::lock_guard<std::mutex> g(reports_->mu);
  reports_->hook = std::move(hook);
}

size_t SettingsSource::WrongFormCount() const {
  std::lock_guard<std::mutex> g(reports_->mu);
  return reports_->keys.size();
}

std::string SettingsSource::GetString(const std::string& key, const std::string& def) const {
  auto v = Get(key);
  return v ? *v : def;
}

std::string SettingsSource::GetSecret(const std::string& key, const std::string& def) const {
  auto v = Get(key);
  // Trimming only decides whether the secret counts as set; the value comes back with its blanks.
  return v && !TrimBlanks(*v).empty() ? *v : def;
}

int SettingsSource::GetInt(const std::string& key, int def) const {
  auto v = Get(key);
  if (!v) return def;
  const char* b = v->data();
  const char* e = b + v->size();
  while (b < e && std::isspace(static_cast<unsigned char>(*b))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(e[-1]))) --e;
  // from_chars takes '-' but not '+', so the plus is skipped here, and "+-5" is refused below
  // instead of reading as -5.
  const bool plus = b < e && *b == '+';
  if (plus) ++b;
  int out = 0;
  auto r = std::from_chars(b, e, out);
  if (b == e || (plus && *b == '-') || r.ec != std::errc() || r.ptr != e) {
    ReportWrongForm(key);
    return def;
  }
  return out;
}

bool SettingsSource::GetBool(const std::string& key, bool def) const {
  auto v = Get(key);
  if (!v) return def;
  std::string s = *v;
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (s == "1" || s == "true") return true;
  if (s == "0" || s == "false") return false;
  ReportWrongForm(key);
  return def;
}

std::optional<std::string> MemorySettings::Get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

}  // namespace platform
