// A report component's runs: the held template, the printer's answer and the
// after-print hook, from a direct print and from the preview.
#include "platform/report/Report.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTimer>
#include <fstream>

#include "platform/report/JsonDataSet.h"
#include "platform/report/ReportOutput.h"
#include "platform/report/ReportPreview.h"
#include "tests/report/PdfTools.h"
#include "tests/support/TempFolder.h"

namespace {

const char* kBuiltIn = R"({"bands": [{"kind": "data", "dataSet": "rows", "height": 8,
  "objects": [{"type": "text", "w": 100, "h": 8, "text": "built-in [rows.n] [title]"}]}]})";
const char* kFromFile = R"({"bands": [{"kind": "data", "dataSet": "rows", "height": 8,
  "objects": [{"type": "text", "w": 100, "h": 8, "text": "from file [rows.n]"}]}]})";

class ReportRun : public ::testing::Test {
 protected:
  ReportRun() : target_(dir_.Path()) {
    report::SetPrintTarget(&target_);
    std::string error;
    EXPECT_TRUE(report::ParseReportData(R"({"dataSets": {"rows": [{"n": 1}, {"n": 2}]}})", data_, error));
    report_.FileName = dir_.Path("R.fr3");
    report_.Printer = "sheets";
    report_.Name = "Rossi";
    report_.SetVariable("title", "\"T\"");
    report_.OnAfterPrint = [this] { ++printed_; };
  }
  ~ReportRun() override { report::SetPrintTarget(nullptr); }

  std::string LastText() { return pdftest::PageTexts(target_.files.back()).at(0); }
  // Presses a preview button as soon as the preview is up.
  void PressInPreview(const char* button) {
    QTimer::singleShot(0, [button] {
      QWidget* preview = QApplication::activeModalWidget();
      ASSERT_NE(preview, nullptr);
      preview->findChild<QPushButton*>(button)->click();
    });
  }

  korvextest::TempFolder dir_;
  report::PdfPrintTarget target_;
  report::TJsonReportData data_;
  report::TReport report_{kBuiltIn};
  int printed_ = 0;
};

TEST_F(ReportRun, HeldTemplateRules) {
  target_.AddPrinter("sheets");
  // No file: the built-in copy prints.
  ASSERT_EQ(report_.LoadFromFile(), "");
  ASSERT_EQ(report_.Run(data_.Sources(), false), "");
  EXPECT_EQ(LastText(), "built-in 1 T\nbuilt-in 2 T\n");
  // A file replaces it; a missing file later keeps the one last loaded.
  std::ofstream(report_.FileName) << kFromFile;
  ASSERT_EQ(report_.LoadFromFile(), "");
  std::remove(report_.FileName.c_str());
  ASSERT_EQ(report_.LoadFromFile(), "");
  ASSERT_EQ(report_.Run(data_.Sources(), false), "");
  EXPECT_EQ(LastText(), "from file 1\nfrom file 2\n");
  // A broken file is a failure with its position, and the held one stays.
  std::ofstream(report_.FileName) << R"({"bands": [{"kind": "data", "dataSet": "rows", "heigth": 8}]})";
  EXPECT_NE(report_.LoadFromFile().find("bands[0].heigth: unknown key"), std::string::npos);
  ASSERT_EQ(report_.Run(data_.Sources(), false), "");
  EXPECT_EQ(LastText(), "from file 1\nfrom file 2\n");
  EXPECT_EQ(printed_, 3);
  EXPECT_EQ(target_.jobNames, (std::vector<std::string>{"Rossi", "Rossi", "Rossi"}));
}

TEST_F(ReportRun, PrinterFallbackAndFailure) {
  // No printer at all: a failure, and no hook.
  EXPECT_EQ(report_.Run(data_.Sources(), false), "no printer is installed");
  EXPECT_EQ(printed_, 0);
  // An unknown name goes to the default printer.
  target_.AddPrinter("office");
  target_.defaultPrinter = "office";
  EXPECT_EQ(report_.Run(data_.Sources(), false), "");
  ASSERT_EQ(target_.files.size(), 1u);
  EXPECT_EQ(target_.files[0], dir_.Path("office-1.pdf"));
  EXPECT_EQ(printed_, 1);
}

TEST_F(ReportRun, PreviewPrintFiresTheHookOnceCloseNone) {
  target_.AddPrinter("sheets");
  PressInPreview("BBT_close");
  EXPECT_EQ(report_.Run(data_.Sources(), true), "");
  EXPECT_EQ(printed_, 0);
  EXPECT_TRUE(target_.files.empty());

  PressInPreview("BBT_print");
  EXPECT_EQ(report_.Run(data_.Sources(), true), "");
  EXPECT_EQ(printed_, 1);
  EXPECT_EQ(target_.files.size(), 1u);

  // Print in the preview with no printer: the failure comes back, no hook.
  report::PdfPrintTarget none(dir_.Path());
  report::SetPrintTarget(&none);
  PressInPreview("BBT_print");
  EXPECT_EQ(report_.Run(data_.Sources(), true), "no printer is installed");
  EXPECT_EQ(printed_, 1);
}

TEST(ReportPreview, NavigatesPages) {
  report::TPreparedReport r;
  r.pages.resize(3);
  report::TReportPreview preview(r, "three", [] { return std::string(); });
  preview.ShowPage(5);
  EXPECT_EQ(preview.PageIndex(), 2);
  preview.findChild<QPushButton*>("BBT_first")->click();
  EXPECT_EQ(preview.PageIndex(), 0);
  preview.findChild<QPushButton*>("BBT_next")->click();
  EXPECT_EQ(preview.PageIndex(), 1);
}

}  // namespace
