// The strict template reader: each kind of fault stops the parse with its
// position, images stay inside the template folder, and the five built-in
// templates parse.
#include "platform/report/ReportTemplate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QImage>
#include <fstream>

#include "tests/support/TempFolder.h"
#include "tests/support/TestPaths.h"

namespace {

// Feeds template texts to the parser and checks that each gives either a value or an error with a
// position and a message. Template wraps one object's JSON in an otherwise valid page and data
// band, so the object under test is the only possible fault and its path starts with
// bands[0].objects[0]. Most cases go straight to ParseReportTemplate, whose second argument is the
// folder images are looked up in, while the size and built-in tests also go through
// LoadReportTemplate and a real file.
std::string Template(const std::string& object) {
  return R"({"page": {"size": "A4"}, "bands": [{"kind": "data", "dataSet": "giri", "height": 6,
            "objects": [)" + object + "]}]}";
}

TEST(ReportTemplate, FaultsNameTheirPosition) {
  struct Case {
    std::string text, where, message;
  } cases[] = {
      {Template(R"({"type": "text", "colour": "#000000"})"), "bands[0].objects[0].colour", "unknown key"},
      {Template(R"({"type": "text", "x": "5"})"), "bands[0].objects[0].x", "a number is needed"},
      {Template(R"({"type": "text", "font": {"size": 500}})"), "bands[0].objects[0].font.size", "out of range 4..200"},
      {Template(R"({"type": "text", "font": {"size": 12.5}})"), "bands[0].objects[0].font.size", "a whole number"},
      {Template(R"({"type": "script", "text": "x"})"), "bands[0].objects[0].type", "one of text, line"},
      {Template(R"({"type": "text", "fill": "red"})"), "bands[0].objects[0].fill", "colour"},
      {Template(R"({"type": "line", "file": "a.png"})"), "bands[0].objects[0].file", "not allowed"},
      {R"({"page": {"size": "A4", "width": 80}})", "page.width", "only a roll"},
      {R"({"page": {"size": "roll", "width": 10}})", "page.width", "out of range"},
      {R"({"bands": [{"kind": "data", "height": 5}]})", "bands[0].dataSet", "needs a data set"},
      {R"({"bands": [{"kind": "summary"}, {"kind": "summary"}]})", "bands[1].kind", "second band"},
      {R"({"include": "other.fr3"})", "include", "unknown key"},
      {R"({"bands": [)", "offset", ""},
      {"[1, 2]", "offset 0", "JSON object"},
  };
  for (const auto& c : cases) {
    const report::TTemplateResult r = report::ParseReportTemplate(c.text, "");
    // The error is read only after the parse is known to have failed.
    ASSERT_FALSE(r.value) << c.text;
    // rfind from position 0 can match only at the start, so this is a prefix test: "offset"
    // accepts any offset in the unfinished text. That case's empty message is found in every
    // string, which leaves the message wording unchecked.
    EXPECT_EQ(r.error.where.rfind(c.where, 0), 0u) << c.text << " -> " << r.error.Text();
    EXPECT_NE(r.error.message.find(c.message), std::string::npos) << c.text << " -> " << r.error.Text();
  }
}

TEST(ReportTemplate, FileOverOneMegabyteIsRefused) {
  korvextest::TempFolder dir;
  std::string big = Template(R"({"type": "text", "text": "x"})");
  // Blanks before the closing brace keep the JSON valid, so size is the only reason to refuse it.
  // The padding alone is as long as the limit, and the template around it takes the text over.
  big.insert(big.size() - 1, std::string(report::kMaxTemplateBytes, ' '));
  EXPECT_NE(report::ParseReportTemplate(big, "").error.message.find("larger than"), std::string::npos);
  // Written out as well because the limit has to hold on both routes, text in memory and a file on
  // disk. The temporary stream has closed by the time the file is loaded.
  std::ofstream(dir.Path("big.fr3")) << big;
  const report::TTemplateResult r = report::LoadReportTemplate(dir.Path("big.fr3"));
  ASSERT_FALSE(r.value);
  EXPECT_NE(r.error.Text().find("larger than 1048576 bytes"), std::string::npos);
}

TEST(ReportTemplate, ImagesStayInsideTheTemplateFolder) {
  korvextest::TempFolder dir, outside;
  ASSERT_EQ(::mkdir(dir.Path("img").c_str(), 0700), 0);
  QImage logo(4, 4, QImage::Format_RGB32);
  logo.fill(Qt::red);
  ASSERT_TRUE(logo.save(QString::fromStdString(dir.Path("img/logo.png"))));
  ASSERT_TRUE(logo.save(QString::fromStdString(outside.Path("other.png"))));
  // The name looks harmless and lies inside the folder; only following the link shows that its
  // target is outside. The next link is the counterpart: its target stays inside, so links as such
  // are not refused.
  ASSERT_EQ(::symlink(outside.Path("other.png").c_str(), dir.Path("link.png").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Path("img/logo.png").c_str(), dir.Path("inside.png").c_str()), 0);

  // A path with ".." is refused for its spelling, even where img/../img/logo.png would end up
  // inside. The substr(5) drops the first five characters, so with a folder under /tmp/ the result
  // climbs one level and names the outside file.
  struct Case {
    std::string file;
    const char* message;  // nullptr: accepted
  } cases[] = {
      {"img/logo.png", nullptr},
      {"inside.png", nullptr},
      {"img/../img/logo.png", "\"..\""},
      {"../" + std::string(outside.Path("other.png")).substr(5), "\"..\""},
      {outside.Path("other.png"), "relative path"},
      {"link.png", "leads out"},
      {"missing.png", "not found"},
  };
  for (const auto& c : cases) {
    const std::string text = Template(R"({"type": "image", "w": 5, "h": 5, "file": ")" + c.file + "\"}");
    const report::TTemplateResult r = report::ParseReportTemplate(text, dir.Path());
    if (!c.message) {
      ASSERT_TRUE(r.value) << c.file << ": " << r.error.Text();
      // Acceptance is not enough: the parsed object must already hold the loaded picture.
      EXPECT_FALSE(r.value->bands[0].objects[0].image.isNull());
      continue;
    }
    ASSERT_FALSE(r.value) << c.file;
    EXPECT_EQ(r.error.where, "bands[0].objects[0].file");
    EXPECT_NE(r.error.message.find(c.message), std::string::npos) << c.file << ": " << r.error.Text();
  }
  // A built-in template has no folder, so no image at all.
  EXPECT_FALSE(report::ParseReportTemplate(Template(R"({"type": "image", "file": "img/logo.png"})"), "").value);
}

TEST(ReportTemplate, BuiltInTemplatesParse) {
  for (const char* name : {"Rgiri", "Rgiricont", "Rmigliori", "Rgara", "Roggi"}) {
    const report::TTemplateResult r =
        report::LoadReportTemplate(std::string(korvextest::SourceDir()) + "/ui/reports/" + name + ".fr3");
    ASSERT_TRUE(r.value) << name << ": " << r.error.Text();
    // Rgiricont is the one template on a roll; the other four must have a fixed page size. The
    // name is made a std::string so that text is compared, not pointers.
    EXPECT_EQ(r.value->roll, std::string(name) == "Rgiricont") << name;
  }
}

}  // namespace
