/*
 * Translates a form by looking up the keys that each registered component's family defines and
 * writing the texts found into the live Qt objects. Apply runs one pass: the language menu if
 * wanted, the generated section if wanted, reading the file, then one ApplyComponent call per
 * component. LanguageClick stores the new language, reloads the string table and runs Apply again.
 * A component has to be registered before the pass that is to translate it.
 */
#include "client/translation/multilanguage.h"
#include "shared/base/qt_text.h"

#include "client/translation/comma_text.h"
#include "client/translation/component_texts.h"
#include "client/translation/lang_files.h"
#include "client/translation/lang_strings_loader.h"
#include "client/translation/language_table.h"
#include "client/translation/radio_group_box.h"
#include "shared/base/ini_file.h"

#include <QAbstractButton>
#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QLabel>
#include <QLayout>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTabWidget>
#include <QToolBox>
#include <QWidget>
#include <optional>
#include <unordered_map>

namespace zarvelin {

namespace {

// The form's section as key -> value, keys compared without regard to case;
// the first of duplicate keys wins.
class SectionValues {
public:
  explicit SectionValues(const std::vector<std::pair<std::string, std::string>> &lines) {
    for (const auto &[key, value] : lines) {
      // With the lines "caption=A" and then "Caption=B", both keys fold to "caption" and
      // try_emplace keeps A.
      values_.try_emplace(Q(key).toCaseFolded(), Q(value));
    }
  }

  // An empty optional means the key is absent, while an empty string means it is present without a
  // text; IfText and IfPresent differ in how they treat the second case.
  std::optional<QString> Find(const QString &key) const {
    auto it = values_.find(key.toCaseFolded());
    if (it == values_.end()) {
      return std::nullopt;
    }
    return it->second;
  }

  // The usual rule: the value replaces the text only when it has more than
  // blanks, so an untranslated (empty) entry keeps the design text.
  template <typename Setter> void IfText(const QString &key, Setter set) const {
    if (std::optional<QString> v = Find(key); v && HasMoreThanBlanks(*v)) {
      set(*v);
    }
  }
  // Read with the current text as default: any value present is applied,
  // an empty one too.
  template <typename Setter> void IfPresent(const QString &key, Setter set) const {
    if (std::optional<QString> v = Find(key)) {
      set(*v);
    }
  }

private:
  std::unordered_map<QString, QString> values_;
};

void ApplyCaptionHint(const SectionValues &values, const QString &prefix, QObject *object) {
  values.IfText(prefix + ".Caption", [&](const QString &v) { SetCaption(object, v); });
  values.IfText(prefix + ".Hint", [&](const QString &v) { SetHint(object, v); });
}

// Prefix "Grid", column 2 and suffix ".Title.Caption" give the key
// "Grid.Columns[2].Title.Caption".
void ApplyColumns(const SectionValues &values, const QString &prefix, const char *suffix,
                  QObject *view) {
  for (int i = 0; i < ColumnCount(view); ++i) {
    values.IfText(prefix + ".Columns[" + QString::number(i) + "]" + suffix,
                  [&](const QString &v) { SetColumnCaption(view, i, v); });
  }
}

// No dot stands between the name and the counters: for a bar named "Bar", the second button of the
// first page has the key "BarSections0Items1.Caption".
void ApplyButtonsBar(const SectionValues &values, const QString &n, QObject *object) {
  auto *bar = qobject_cast<QToolBox *>(object);
  if (bar == nullptr) {
    return;
  }
  for (int i = 0; i < bar->count(); ++i) {
    const QString section = n + "Sections" + QString::number(i);
    values.IfText(section + ".Caption", [&](const QString &v) { bar->setItemText(i, v); });
    values.IfText(section + ".Hint", [&](const QString &v) { bar->setItemToolTip(i, v); });
    // The item number is the position among the page's direct button children. WriteComponent
    // enumerates them in the same way; a change on one side only would attach texts to the wrong
    // buttons.
    const auto items =
        bar->widget(i)->findChildren<QAbstractButton *>(QString(), Qt::FindDirectChildrenOnly);
    for (int j = 0; j < items.size(); ++j) {
      ApplyCaptionHint(values, section + "Items" + QString::number(j), items[j]);
    }
  }
}

void ApplyItems(const SectionValues &values, const QString &n, QObject *object) {
  values.IfPresent(n + ".Name", [&](const QString &v) { object->setObjectName(v); });
  values.IfPresent(n + ".Hint", [&](const QString &v) { SetHint(object, v); });
  // Gives "BoxItems0.line" for the first item of "Box". Only items that already exist are looked
  // up, so surplus lines in the file add nothing.
  auto key = [&](int i) { return n + "Items" + QString::number(i) + ".line"; };
  if (auto *combo = qobject_cast<QComboBox *>(object)) {
    for (int i = 0; i < combo->count(); ++i) {
      values.IfPresent(key(i), [&](const QString &v) { combo->setItemText(i, v); });
    }
  } else if (auto *list = qobject_cast<QListWidget *>(object)) {
    for (int i = 0; i < list->count(); ++i) {
      values.IfPresent(key(i), [&](const QString &v) { list->item(i)->setText(v); });
    }
  }
}

// Parts are keyed by frame name and part name, for example "Frame1.Label2.Caption". Parts of a
// family other than the three handled here are left untouched.
void ApplyFrame(const SectionValues &values, const TranslatedComponent &frame) {
  for (const TranslatedComponent &part : frame.Parts) {
    if (part.Object == nullptr) {
      continue;
    }
    const QString prefix = Q(frame.Name) + "." + Q(part.Name);
    switch (part.Family) {
    case ComponentFamily::Label:
    case ComponentFamily::Button:
      ApplyCaptionHint(values, prefix, part.Object);
      break;
    case ComponentFamily::ListView:
      ApplyColumns(values, prefix, ".Caption", part.Object);
      break;
    default:
      break;
    }
  }
}

// The caller must have checked that c.Object is not null, as the Image and item cases dereference
// it directly. The keys built here have to agree with those of WriteComponent in
// section_generator.cpp, apart from case.
void ApplyComponent(const SectionValues &values, const TranslatedComponent &c) {
  QObject *object = c.Object;
  const QString n = Q(c.Name);
  switch (c.Family) {
  case ComponentFamily::ButtonsBar:
    ApplyButtonsBar(values, n, object);
    break;
  case ComponentFamily::MainMenu:
  case ComponentFamily::PopupMenu:
    // Items are keyed by their own names without the menu's name, so items of the same name in two
    // menus share one entry.
    for (QAction *item : MenuItemsDepthFirst(object)) {
      values.IfText(MenuItemName(item) + ".Caption", [&](const QString &v) { item->setText(v); });
    }
    break;
  case ComponentFamily::Label:
  case ComponentFamily::Panel:
  case ComponentFamily::Button:
  case ComponentFamily::SpeedButton:
  case ComponentFamily::ToolButton:
  case ComponentFamily::RadioButton:
  case ComponentFamily::GroupBox:
  case ComponentFamily::Action:
    ApplyCaptionHint(values, n, object);
    break;
  case ComponentFamily::LabeledEdit:
    ApplyCaptionHint(values, n + ".EditLabel", object);
    break;
  case ComponentFamily::Image:
    values.IfText(n + ".Name", [&](const QString &v) { object->setObjectName(v); });
    values.IfText(n + ".Hint", [&](const QString &v) { SetHint(object, v); });
    break;
  case ComponentFamily::ComboBox:
  case ComponentFamily::ListBox:
    ApplyItems(values, n, object);
    break;
  case ComponentFamily::CheckBox:
    // IfPresent lets an empty entry in the file clear the caption or hint of a check box.
    values.IfPresent(n + ".Caption", [&](const QString &v) { SetCaption(object, v); });
    values.IfPresent(n + ".Hint", [&](const QString &v) { SetHint(object, v); });
    break;
  case ComponentFamily::RadioGroup:
    ApplyCaptionHint(values, n, object);
    if (auto *group = qobject_cast<RadioGroupBox *>(object)) {
      // The whole list is one value, so a translation replaces all items at once and can even
      // change their number; SetItems then restores the checked index if it still exists.
      values.IfText(n + ".Items.CommaText", [&](const QString &v) {
        QStringList items;
        for (const std::string &item : FromCommaText(v.toStdString())) {
          items << Q(item);
        }
        group->SetItems(items);
      });
    }
    break;
  case ComponentFamily::PageControl:
    if (auto *pages = qobject_cast<QTabWidget *>(object)) {
      for (int i = 0; i < pages->count(); ++i) {
        const QString page = pages->widget(i)->objectName();
        // Pages are keyed by their own name alone, so a page without one has no usable key.
        if (page.isEmpty()) {
          continue;
        }
        values.IfText(page + ".Caption", [&](const QString &v) { pages->setTabText(i, v); });
        values.IfText(page + ".Hint", [&](const QString &v) { pages->setTabToolTip(i, v); });
      }
    }
    break;
  case ComponentFamily::DbGrid:
    ApplyColumns(values, n, ".Title.Caption", object);
    break;
  case ComponentFamily::ListView:
    ApplyColumns(values, n, ".Caption", object);
    break;
  case ComponentFamily::StatusBar: {
    const std::vector<QLabel *> panels = StatusPanels(object);
    for (std::size_t i = 0; i < panels.size(); ++i) {
      values.IfText(n + ".Panels[" + QString::number(i) + "].Text",
                    [&](const QString &v) { panels[i]->setText(v); });
    }
    break;
  }
  case ComponentFamily::Frame:
    ApplyFrame(values, c);
    break;
  }
}

} // namespace

// The form is also the QObject parent and deletes the translator with its other children, so
// ownerForm_ can be a plain pointer.
TMultilanguage::TMultilanguage(QWidget *ownerForm) : QObject(ownerForm), ownerForm_(ownerForm) {
  Q_ASSERT(ownerForm != nullptr);
  EnsureLangFolder();
}

TMultilanguage::~TMultilanguage() = default;

// The object is held by a QPointer, which turns null when the object is destroyed; that is why
// each loop over the components tests it first.
void TMultilanguage::AddComponent(std::string name, ComponentFamily family, QObject *object) {
  components_.push_back(TranslatedComponent{std::move(name), family, object, {}});
}

void TMultilanguage::AddFrame(std::string name, QWidget *frame,
                              std::vector<TranslatedComponent> parts) {
  components_.push_back(
      TranslatedComponent{std::move(name), ComponentFamily::Frame, frame, std::move(parts)});
}

// Only the change from off to on translates; a second SetActive(true) does nothing, and switching
// off restores no texts. The flag does not hold back direct calls of Apply or clicks in the
// language menu.
void TMultilanguage::SetActive(bool on) {
  const bool wasActive = active_;
  active_ = on;
  if (on && !wasActive) {
    Apply();
  }
}

std::string TMultilanguage::FormName() const {
  return ownerForm_->objectName().toStdString();
}

// The order matters: building the menu may register a menu bar, whose items then go into the
// generated section, and a section generated here is already read back in the same pass.
void TMultilanguage::Apply() {
  if (showLanguageMenu_) {
    BuildLanguageMenu();
  }
  if (autoGenIniFile_ && LangDeveloperMode()) {
    GenerateSection();
  }
  // Cleared before the early returns, so that SectionText gives its fallbacks, not texts of the
  // previous language, when the new file or section is missing.
  sectionTexts_.clear();
  const std::string form = FormName();
  const std::filesystem::path langFile = GetLangFileName();
  std::error_code ec;
  // From here an early return leaves the texts on screen as they are and does not call onUpdate_.
  if (form.empty() || !std::filesystem::is_regular_file(langFile, ec)) {
    return;
  }
  IniFile file(langFile);
  if (!file.SectionExists(form)) {
    return;
  }
  const auto lines = file.ReadSectionValues(form);
  // Kept as a member because SectionText is called after this pass, when the local values are
  // gone. Folding and the first-wins rule are the same as in SectionValues.
  for (const auto &[key, value] : lines) {
    sectionTexts_.try_emplace(Q(key).toCaseFolded(), Q(value));
  }
  const SectionValues values(lines);
  values.IfText("Caption", [&](const QString &v) { ownerForm_->setWindowTitle(v); });
  values.IfText("Hint", [&](const QString &v) { ownerForm_->setToolTip(v); });
  // Nothing called in this loop may register a component, since growing the vector would
  // invalidate the iteration.
  for (const TranslatedComponent &c : components_) {
    if (c.Object != nullptr) {
      ApplyComponent(values, c);
    }
  }
  // Runs last, so the form can set its run-time texts from SectionText without this pass
  // overwriting them.
  if (onUpdate_) {
    onUpdate_();
  }
}

QString TMultilanguage::SectionText(const QString &key, const QString &fallback) const {
  const auto it = sectionTexts_.find(key.toCaseFolded());
  return it != sectionTexts_.end() && HasMoreThanBlanks(it->second) ? it->second : fallback;
}

void TMultilanguage::BuildLanguageMenu() {
  std::error_code ec;
  // The menu is built once per translator. Without a language folder the flag stays unset, and the
  // next Apply tries again.
  if (menuBuilt_ || !std::filesystem::is_directory(LangFolder(), ec)) {
    return;
  }
  // Takes the first registered main menu that is still alive and really is a QMenuBar; a new one
  // is made or fetched only when there is none.
  QMenuBar *bar = nullptr;
  for (const TranslatedComponent &c : components_) {
    if (c.Family == ComponentFamily::MainMenu && c.Object != nullptr) {
      bar = qobject_cast<QMenuBar *>(c.Object);
      if (bar != nullptr) {
        break;
      }
    }
  }
  if (bar == nullptr) {
    // QMainWindow::menuBar creates the bar if the window has none. Other forms get a new bar,
    // placed by their layout if they have one, else left as a plain child.
    if (auto *window = qobject_cast<QMainWindow *>(ownerForm_)) {
      bar = window->menuBar();
    } else {
      bar = new QMenuBar(ownerForm_);
      if (ownerForm_->layout() != nullptr) {
        ownerForm_->layout()->setMenuBar(bar);
      }
    }
    // Like any menu of the form, its items are translated and generated.
    AddComponent("", ComponentFamily::MainMenu, bar);
  }
  menuBuilt_ = true;

  auto *menu = new QMenu(QStringLiteral("&Language"), bar);
  menu->setObjectName(QStringLiteral("LanguageMenu"));
  // The menu bar holds the menu's action, a QObject separate from the menu, so it needs the name
  // as well.
  menu->menuAction()->setObjectName(QStringLiteral("LanguageMenu"));
  auto *group = new QActionGroup(menu);
  group->setExclusive(true);
  for (const LanguageEntry &e : LanguageTable()) {
    auto *item = new QAction(Q(std::string(e.Caption)), menu);
    item->setObjectName(Q(std::string(e.ItemName)));
    item->setData(e.Tag);
    item->setCheckable(true);
    item->setActionGroup(group);
    // All languages get an item, but only those with a file are shown. This is decided once, when
    // the menu is built, so a file added later does not appear in this menu.
    item->setVisible(std::filesystem::exists(LangFileOf(e.Name), ec));
    // Passing this as the context object ends the connection when the translator is destroyed.
    connect(item, &QAction::triggered, this, [this, item] { LanguageClick(item); });
    menu->addAction(item);
  }
  bar->addMenu(menu);
  languageMenu_ = menu;
  CheckCurrentLanguageItem();
}

void TMultilanguage::CheckCurrentLanguageItem() {
  if (languageMenu_ == nullptr) {
    return;
  }
  const QString current = Q(GetCurrentLanguage()).toUpper();
  for (QAction *item : languageMenu_->actions()) {
    // The item "Chinese_Simplified" matches the language "CHINESE_SIMPLIFIED" once both are in
    // upper case. If no item matches, for example for "NEUTRAL", the check marks stay as they are.
    if (item->objectName().toUpper() == current) {
      item->setChecked(true);
      return;
    }
  }
}

void TMultilanguage::LanguageClick(QAction *item) {
  if (item == nullptr) {
    return;
  }
  item->setChecked(true);
  // The click has already moved the check mark, and the group is exclusive, so checking the
  // current language's item again also unchecks the clicked one.
  if (!WriteCurrentLanguage(LanguageNameOfTag(item->data().toInt()))) {
    // The language did not change: show the one that is still current.
    CheckCurrentLanguageItem();
    return;
  }
  // The string table comes first, so that onUpdate_ and the windows notified below already find
  // the new texts.
  LoadLangStrings();
  Apply();
  // Every other open window translates itself too: the application hands
  // the change to each top-level window.
  QEvent change(QEvent::LanguageChange);
  // sendEvent delivers before it returns, so the event can live on the stack.
  QCoreApplication::sendEvent(QCoreApplication::instance(), &change);
}

} // namespace zarvelin
