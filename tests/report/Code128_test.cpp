// The Code 128 encoder: the symbol table's own rules, check characters, and a
// barcode painted into a PDF read back, by our pattern table from the pixels
// and by zbarimg where it is installed.
#include "platform/report/Code128.h"

#include <gtest/gtest.h>

#include <numeric>
#include <set>

#include "platform/report/PreparedReport.h"
#include "platform/report/ReportOutput.h"
#include "tests/report/PdfTools.h"
#include "tests/support/TempFolder.h"

namespace {

TEST(Code128, TableKeepsTheSymbologyRules) {
  std::set<std::string_view> seen;
  for (int v = 0; v < 106; ++v) {
    const std::string_view p = report::Code128Pattern(v);
    ASSERT_EQ(p.size(), 6u) << v;
    int modules = 0, bars = 0;
    for (size_t i = 0; i < p.size(); ++i) {
      const int w = p[i] - '0';
      ASSERT_GE(w, 1);
      ASSERT_LE(w, 4);
      modules += w;
      if (i % 2 == 0) bars += w;
    }
    EXPECT_EQ(modules, 11) << v;
    EXPECT_EQ(bars % 2, 0) << v;  // bar modules are even in every symbol
    EXPECT_TRUE(seen.insert(p).second) << "duplicate pattern " << v;
  }
  EXPECT_EQ(report::Code128Pattern(106), "2331112");
  EXPECT_EQ(report::Code128Pattern(0), "212222");
  EXPECT_EQ(report::Code128Pattern(104), "211214");  // start B
  EXPECT_EQ(report::Code128Pattern(33), "111323");   // "A"
}

TEST(Code128, CheckCharacters) {
  struct Case {
    const char* text;
    int check;
  } cases[] = {
      {"A", 34},           // 104 + 33
      {"12", 54},          // 104 + 17 + 2*18 = 157
      {"PJJ123C", 55},     // 879 mod 103
      {"1234567", 74},     // 104 + 17+36+57+80+105+132+161 = 692 mod 103
      {" ", 1},            // 104 + 0
  };
  for (const auto& c : cases) EXPECT_EQ(report::Code128CheckValue(c.text), c.check) << c.text;
}

TEST(Code128, EncodesStartDataCheckStop) {
  const auto bars = report::EncodeCode128("A");
  ASSERT_TRUE(bars);
  const std::vector<int> expected = {2, 1, 1, 2, 1, 4,  1, 1, 1, 3, 2, 3,  // start B, "A"
                                     1, 3, 1, 1, 2, 3,  2, 3, 3, 1, 1, 1, 2};  // check 34, stop
  EXPECT_EQ(*bars, expected);
  EXPECT_EQ(std::accumulate(bars->begin(), bars->end(), 0), 11 * 3 + 13);
  for (const char* bad : {"", "caf\xC3\xA9", "a\tb", "\x7F"}) EXPECT_FALSE(report::EncodeCode128(bad)) << bad;
}

// Reads the bars of one pixel row back into symbol values.
std::vector<int> DecodeRow(const QImage& image, int y) {
  std::vector<int> runs;
  bool dark = false;
  int run = 0;
  for (int x = 0; x < image.width(); ++x) {
    const bool d = qGray(image.pixel(x, y)) < 128;
    if (x > 0 && d != dark) {
      runs.push_back(run);
      run = 0;
    }
    dark = d;
    ++run;
  }
  runs.push_back(run);
  if (runs.size() < 3 || qGray(image.pixel(0, y)) < 128) return {};
  runs.erase(runs.begin());  // the quiet zone before
  runs.pop_back();           // and after
  const double module = std::accumulate(runs.begin(), runs.end(), 0.0) / (11.0 * ((runs.size() - 7) / 6) + 13);
  std::vector<int> values;
  for (size_t i = 0; i + 7 < runs.size(); i += 6) {  // the stop's 7 runs end it
    std::string p;
    for (size_t k = 0; k < 6; ++k) p += static_cast<char>('0' + static_cast<int>(runs[i + k] / module + 0.5));
    int value = -1;
    for (int v = 0; v < 106; ++v)
      if (report::Code128Pattern(v) == p) value = v;
    values.push_back(value);
  }
  return values;
}

TEST(Code128, PaintedBarcodeReadsBack) {
  korvextest::TempFolder dir;
  report::TPreparedReport r;
  r.pages.emplace_back();
  report::TPlacedObject o;
  o.kind = report::TObjectKind::Barcode;
  o.rect = QRectF(20, 20, 120, 30);
  o.text = "1234567";
  o.bars = *report::EncodeCode128(o.text);
  r.pages[0].objects.push_back(o);
  const std::string pdf = dir.Path("code.pdf");
  ASSERT_EQ(report::WriteReportPdf(r, pdf, "code"), "");

  // 120 mm over 112 modules: over 3 pixels a module at 96 dpi.
  const QImage image = pdftest::PageImage(pdf, 1, dir.Path("page"));
  ASSERT_FALSE(image.isNull());
  const int y = static_cast<int>(35 * 96 / 25.4);
  const std::vector<int> values = DecodeRow(image.copy(0, y, image.width(), 1), 0);
  std::vector<int> expected = {104};
  for (char c : std::string("1234567")) expected.push_back(c - 32);
  expected.push_back(report::Code128CheckValue("1234567"));
  EXPECT_EQ(values, expected);

  if (!pdftest::HaveTool("zbarimg")) GTEST_SKIP() << "zbarimg is not installed";
  EXPECT_EQ(pdftest::Barcodes(pdf, dir.Path("zbar")), std::vector<std::string>{"1234567"});
}

}  // namespace
