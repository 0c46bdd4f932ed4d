// Reading PDFs back in tests with poppler's tools (and zbarimg when it is
// installed): page sizes, text with blanks normalised, embedded fonts, and a
// page rendered at 96 dpi for pixel probes. Header only: the report and ui
// tests share it.
#pragma once

#include <QImage>
#include <QString>
#include <cstdio>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace pdftest {

// stdout of a shell command (the test's own paths only); exit status in `status`.
inline std::string Run(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

inline bool HaveTool(const std::string& name) {
  int status = 0;
  Run("command -v " + name + " >/dev/null 2>&1", &status);
  return status == 0;
}

// Width and height in points of every page.
inline std::vector<std::pair<double, double>> PageSizes(const std::string& pdf) {
  std::vector<std::pair<double, double>> sizes;
  const std::string info = Run("pdfinfo -f 1 -l 9999 '" + pdf + "' 2>/dev/null");
  static const std::regex line("Page +[0-9]+ size: +([0-9.]+) x ([0-9.]+) pts");
  for (auto it = std::sregex_iterator(info.begin(), info.end(), line); it != std::sregex_iterator(); ++it)
    sizes.emplace_back(std::stod((*it)[1]), std::stod((*it)[2]));
  return sizes;
}

// Typographic ligatures ("fi", "fl", ...) as their letters.
inline std::string Unligate(std::string text) {
  static const std::pair<const char*, const char*> kLigatures[] = {
      {"\xEF\xAC\x80", "ff"}, {"\xEF\xAC\x81", "fi"}, {"\xEF\xAC\x82", "fl"},
      {"\xEF\xAC\x83", "ffi"}, {"\xEF\xAC\x84", "ffl"}};
  for (const auto& [from, to] : kLigatures)
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
      text.replace(at, 3, to);
  return text;
}

// The text of each page (pdftotext -layout), ligatures undone, every run of
// blanks one blank, lines trimmed, empty lines dropped.
inline std::vector<std::string> PageTexts(const std::string& pdf) {
  const std::string all = Unligate(Run("pdftotext -layout '" + pdf + "' - 2>/dev/null"));
  std::vector<std::string> pages(1);
  std::string line;
  auto flush = [&] {
    std::string norm;
    for (char c : line) {
      if (c == ' ' || c == '\t') {
        if (!norm.empty() && norm.back() != ' ') norm += ' ';
      } else {
        norm += c;
      }
    }
    while (!norm.empty() && norm.back() == ' ') norm.pop_back();
    if (!norm.empty()) pages.back() += norm + "\n";
    line.clear();
  };
  for (char c : all) {
    if (c == '\f') {
      flush();
      pages.emplace_back();
    } else if (c == '\n') {
      flush();
    } else {
      line += c;
    }
  }
  flush();
  if (pages.back().empty()) pages.pop_back();
  return pages;
}

inline int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Every font of the file is embedded (and there is at least one).
inline bool FontsEmbedded(const std::string& pdf) {
  const std::string fonts = Run("pdffonts '" + pdf + "' 2>/dev/null");
  int rows = 0, embedded = 0;
  static const std::regex row(" (yes|no) +(yes|no) +(yes|no) +[0-9]+ +[0-9]+\\s*$");
  size_t start = 0;
  while (start < fonts.size()) {
    const size_t end = fonts.find('\n', start);
    const std::string l = fonts.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::smatch m;
    if (std::regex_search(l, m, row)) {
      ++rows;
      embedded += m[1] == "yes";
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return rows > 0 && rows == embedded;
}

// Page `page` (1-based) at 96 dpi.
inline QImage PageImage(const std::string& pdf, int page, const std::string& scratchPrefix) {
  const std::string n = std::to_string(page);
  Run("pdftoppm -r 96 -png -singlefile -f " + n + " -l " + n + " '" + pdf + "' '" + scratchPrefix + "'");
  return QImage(QString::fromStdString(scratchPrefix + ".png"));
}

// Every barcode zbarimg reads on the file's first page; empty without zbarimg.
inline std::vector<std::string> Barcodes(const std::string& pdf, const std::string& scratchPrefix) {
  std::vector<std::string> codes;
  Run("pdftoppm -r 200 -png -singlefile -f 1 -l 1 '" + pdf + "' '" + scratchPrefix + "'");
  const std::string out = Run("zbarimg --quiet --raw '" + scratchPrefix + ".png' 2>/dev/null");
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    if (end > start) codes.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return codes;
}

}  // namespace pdftest
