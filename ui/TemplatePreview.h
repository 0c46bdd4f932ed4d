// The template designer's stand-in: the template file opens in the
// desktop's editor, and this non-modal window beside it renders the template
// on the built-in sample data, again at every save. A missing template is
// first written from the built-in copy (its folder made); a template that
// does not parse shows its error as plain text; when no editor opens, the
// window shows the file's path so it can be opened by hand.
#pragma once

#include <QFileSystemWatcher>
#include <QWidget>
#include <string>

class QLabel;
class QScrollArea;

namespace ui {

class TTemplatePreview : public QWidget {
 public:
  // `language`: 1 Italian, 2 English, for its own status text.
  TTemplatePreview(const QString& file, const std::string& builtIn, const std::string& sampleData,
                   int language = 1, QWidget* parent = nullptr);
  // Renders the file again (also run by the watcher).
  void Refresh();
  int RenderCount() const { return renders_; }
  QString StatusText() const;
  bool EditorOpened() const { return editorOpened_; }

 private:
  QString file_;
  std::string sample_;
  QFileSystemWatcher watcher_;
  QLabel* status_;
  QLabel* page_;
  int renders_ = 0;
  int language_ = 1;
  bool editorOpened_ = false;
};

}  // namespace ui
