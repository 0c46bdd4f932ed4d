// Every ui test runs under one QApplication on the offscreen platform, made
// before the first test: no display is needed, and the program sets the
// platform itself rather than trusting the caller's environment.
#include <gtest/gtest.h>

#include <QApplication>
#include <memory>

namespace {

class QtOffscreen : public testing::Environment {
 public:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[9] = "ui_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] testing::Environment* const kQtOffscreen =
    testing::AddGlobalTestEnvironment(new QtOffscreen);

}  // namespace
