#include "platform/SettingsSource.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <fstream>

namespace platform {

std::string SettingsSource::GetString(const std::string& key, const std::string& def) const {
  auto v = Get(key);
  return v ? *v : def;
}

int SettingsSource::GetInt(const std::string& key, int def) const {
  auto v = Get(key);
  if (!v) return def;
  const char* b = v->data();
  const char* e = b + v->size();
  while (b < e && std::isspace(static_cast<unsigned char>(*b))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(e[-1]))) --e;
  if (b < e && *b == '+') ++b;
  int out = 0;
  auto r = std::from_chars(b, e, out);
  if (r.ec != std::errc() || r.ptr != e) return def;
  return out;
}

bool SettingsSource::GetBool(const std::string& key, bool def) const {
  auto v = Get(key);
  if (!v) return def;
  std::string s = *v;
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  if (s == "1" || s == "true" || s == "yes") return true;
  if (s == "0" || s == "false" || s == "no") return false;
  return def;
}

std::optional<std::string> MemorySettings::Get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool MemorySettings::LoadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    values_[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return true;
}

}  // namespace platform
