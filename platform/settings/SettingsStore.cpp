#include "platform/settings/SettingsStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <QStringDecoder>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/TrimBlanks.h"

namespace platform {

namespace {

// Reads one escape of the INI writer at v[i] (just after the backslash);
// advances i past it.
void AppendEscape(std::string_view v, size_t& i, std::string& out) {
  const char c = v[i++];
  switch (c) {
    case 'a': out += '\a'; return;
    case 'b': out += '\b'; return;
    case 'f': out += '\f'; return;
    case 'n': out += '\n'; return;
    case 'r': out += '\r'; return;
    case 't': out += '\t'; return;
    case 'v': out += '\v'; return;
    case 'x': {
      char16_t unit = 0;
      int digits = 0;
      while (i < v.size() && digits < 4 && std::isxdigit(static_cast<unsigned char>(v[i]))) {
        const int d = std::isdigit(static_cast<unsigned char>(v[i])) ? v[i] - '0'
                                                                     : (v[i] | 0x20) - 'a' + 10;
        unit = static_cast<char16_t>(unit * 16 + d);
        ++i, ++digits;
      }
      out += QString(QChar(unit)).toUtf8().toStdString();
      return;
    }
    default:
      if (c >= '0' && c <= '7') {
        int code = c - '0';
        for (int n = 0; n < 2 && i < v.size() && v[i] >= '0' && v[i] <= '7'; ++n)
          code = code * 8 + (v[i++] - '0');
        out += static_cast<char>(code);
        return;
      }
      out += c;  // \" \\ \' \? and anything unknown stand for the character
  }
}

// The text of a value as the INI writer stored it: quoted stretches lose
// their quotes, escapes are read; unquoted text, commas and semicolons
// included, stays as it stands.
std::string UnescapeValue(std::string_view v) {
  v = TrimBlanks(v);
  if (v.substr(0, 2) == "@@") v.remove_prefix(1);
  std::string out;
  for (size_t i = 0; i < v.size();) {
    const char c = v[i++];
    if (c == '"') continue;
    if (c == '\\' && i < v.size()) {
      AppendEscape(v, i, out);
      continue;
    }
    out += c;
  }
  return out;
}

bool IsValidUtf8(const std::string& bytes) {
  QStringDecoder dec(QStringDecoder::Utf8);
  QString ignored = dec.decode(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
  return !dec.hasError();
}

// Root values of an INI text: before any section, or in [General]. False
// when a line is neither blank, comment, section nor key=value.
bool ParseRoot(const std::string& text, std::map<std::string, std::string>& values) {
  std::istringstream in(text);
  std::string line;
  bool root = true;
  while (std::getline(in, line)) {
    const std::string_view l = TrimBlanks(line);
    if (l.empty() || l[0] == ';' || l[0] == '#') continue;
    if (l[0] == '[') {
      if (l.back() != ']') return false;
      root = l == "[General]";
      continue;
    }
    const size_t eq = l.find('=');
    if (eq == std::string_view::npos) return false;
    if (root) values[std::string(TrimBlanks(l.substr(0, eq)))] = UnescapeValue(l.substr(eq + 1));
  }
  return true;
}

}  // namespace

std::string SettingsStore::DefaultPath() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toStdString() +
         "/Tarnquil/KorvexFree.ini";
}

SettingsStore::SettingsStore(std::string path) : path_(std::move(path)) {
  if (!Load()) values_.clear();
}

bool SettingsStore::Load() {
  const std::string folder = QFileInfo(QString::fromStdString(path_)).path().toStdString();
  if (!QFileInfo::exists(QString::fromStdString(folder))) {
    if (!QDir().mkpath(QString::fromStdString(folder))) {
      loadError_ = "The settings folder \"" + folder + "\" cannot be created.";
      return false;
    }
    ::chmod(folder.c_str(), 0700);
  }
  const int created = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (created >= 0) {
    ::close(created);
    return true;
  }
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream text;
  if (!in || !(text << in.rdbuf()) || in.bad()) {
    // An empty existing file reads as nothing, which is not a failure.
    struct stat st {};
    if (::stat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && in) return true;
    loadError_ = "The settings file \"" + path_ + "\" cannot be read: " + std::strerror(errno ? errno : EIO) +
                 ". Default settings are used and the file is left as it is.";
    return false;
  }
  const std::string bytes = text.str();
  if (bytes.find('\0') != std::string::npos || !IsValidUtf8(bytes) || !ParseRoot(bytes, values_)) {
    loadError_ = "The settings file \"" + path_ +
                 "\" has a wrong format. Default settings are used and the file is left as it is.";
    return false;
  }
  return true;
}

std::optional<std::string> SettingsStore::Get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

bool SettingsStore::SetString(const std::string& key, const std::string& value) {
  if (!loadError_.empty()) return false;
  {
    QSettings s(QString::fromStdString(path_), QSettings::IniFormat);
    // A hand-edited value the INI reader would split or cut is written back
    // in the writer's quoted form, so its text survives this write.
    for (const auto& [k, raw] : values_) {
      const QString qk = QString::fromStdString(k);
      const QVariant cur = s.value(qk);
      if (cur.typeId() != QMetaType::QString || cur.toString().toStdString() != raw)
        s.setValue(qk, QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size())));
    }
    s.setValue(QString::fromStdString(key),
               QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
    s.sync();
    if (s.status() != QSettings::NoError) return false;
  }
  ::chmod(path_.c_str(), 0600);
  values_[key] = value;
  return true;
}

bool SettingsStore::SetInt(const std::string& key, int value) {
  return SetString(key, std::to_string(value));
}

bool SettingsStore::SetBool(const std::string& key, bool value) {
  return SetString(key, value ? "true" : "false");
}

}  // namespace platform
