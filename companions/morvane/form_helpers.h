#pragma once
// Small pieces shared by the message manager's windows.
//
// Thread: UI thread.
#include "companions/morvane/session.h"

#include <QObject>
#include <QString>

#include <filesystem>
#include <string>
#include <vector>

class QHBoxLayout;
class QPushButton;
class QTreeWidget;
class QWidget;

namespace zarvelin {
class TMultilanguage;
}

namespace zarvelin::morvane {

inline QString Q(const std::string &utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// A report-style list (the list views of the windows), named `name`, with
// the given column captions.
QTreeWidget *NewListView(QWidget *parent, const char *name,
                         const std::vector<const char *> &columns);

// Fills a list with rows of texts (the first text is the item's caption).
void FillList(QTreeWidget *list, const std::vector<std::vector<std::string>> &rows);

std::vector<std::string> UserRow(const TUserItem &u);

// The right-aligned row of buttons under a window's lists. The buttons are
// turned off together while the data module is busy and registered with
// the translator by their names.
class TButtonRow {
public:
  explicit TButtonRow(QWidget *owner);
  QPushButton *Add(const char *name, const char *caption);
  QHBoxLayout *Layout() const { return row_; }
  void SetEnabled(bool enabled) const;
  void Register(TMultilanguage &translator) const;

private:
  QWidget *owner_;
  QHBoxLayout *row_;
  std::vector<QPushButton *> buttons_;
};

// The skin posts a close to a window when it is minimised; every window of
// the message manager keeps that: once minimised, it closes.
class TMinimiseCloser : public QObject {
  Q_OBJECT
public:
  explicit TMinimiseCloser(QWidget *window);

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
};

// The skin folder's style sheet (appDir/skin/Skins/Clouds/skin.qss) when it
// is there; empty otherwise (the plain Qt style stays).
QString LoadSkinStyleSheet(const std::filesystem::path &appDir);

} // namespace zarvelin::morvane
