#pragma once
// The texts a window writes that still hold Chinese: its title, and of
// every widget in it (hidden ones too: a panel shown later shows its texts
// then) the label, button, group, tab, combo-box item, placeholder and
// tool-tip texts, the menus' titles and every action's text. Texts that
// people wrote or chose (nicknames, messages) are passed in `keep` and
// taken out first.
#include <QAbstractButton>
#include <QAction>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QStringList>
#include <QTabWidget>
#include <QWidget>

#include <algorithm>
#include <string>
#include <vector>

namespace zarvelin::test {

// Han characters, CJK punctuation and full-width forms.
inline bool HasChinese(const QString &text) {
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    if ((u >= 0x2E80 && u <= 0x9FFF) || (u >= 0xF900 && u <= 0xFAFF) ||
        (u >= 0xFF00 && u <= 0xFFEF)) {
      return true;
    }
  }
  return false;
}

// "<object name>: <text>" for each text of `window` with Chinese left in.
inline std::vector<std::string> ChineseTexts(QWidget *window, const QStringList &keep = {}) {
  std::vector<std::string> out;
  auto check = [&](const QObject *owner, const char *what, QString text) {
    for (const QString &k : keep) {
      text.remove(k);
    }
    if (HasChinese(text)) {
      out.push_back(owner->objectName().toStdString() + " " + what + ": " + text.toStdString());
    }
  };
  QList<QWidget *> widgets = window->findChildren<QWidget *>();
  widgets.prepend(window);
  check(window, "title", window->windowTitle());
  for (QWidget *w : widgets) {
    check(w, "tool tip", w->toolTip());
    if (auto *l = qobject_cast<QLabel *>(w)) {
      check(w, "label", l->text());
    } else if (auto *b = qobject_cast<QAbstractButton *>(w)) {
      check(w, "button", b->text());
    } else if (auto *g = qobject_cast<QGroupBox *>(w)) {
      check(w, "group", g->title());
    } else if (auto *c = qobject_cast<QComboBox *>(w)) {
      for (int i = 0; i < c->count(); ++i) {
        check(w, "item", c->itemText(i));
      }
    } else if (auto *t = qobject_cast<QTabWidget *>(w)) {
      for (int i = 0; i < t->count(); ++i) {
        check(w, "tab", t->tabText(i));
      }
    } else if (auto *e = qobject_cast<QLineEdit *>(w)) {
      check(w, "placeholder", e->placeholderText());
    } else if (auto *m = qobject_cast<QMenu *>(w)) {
      check(w, "menu", m->title());
    }
    for (QAction *a : w->actions()) {
      check(a, "action", a->text());
      check(a, "action tip", a->toolTip());
    }
  }
  for (QAction *a : window->findChildren<QAction *>()) {
    check(a, "action", a->text());
  }
  // An action shows in its widgets and among the window's children once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

} // namespace zarvelin::test
