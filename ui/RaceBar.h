// RaceBar (LAB_stato): the race clock and progress, a painted bar with a
// caption, a value, a maximum and a fill colour.
#pragma once

#include <QColor>
#include <QWidget>

namespace ui {

class RaceBar : public QWidget {
 public:
  explicit RaceBar(QWidget* parent = nullptr);

  void SetText(const QString& text);
  void SetValue(int value);
  void SetMaximum(int maximum);
  void SetFill(const QColor& colour);
  QString Text() const { return text_; }
  int Value() const { return value_; }
  int Maximum() const { return maximum_; }
  QColor Fill() const { return fill_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString text_ = "00:00:00";
  int value_ = 0;
  int maximum_ = 100;
  QColor fill_ = QColor(0, 128, 0);
};

}  // namespace ui
