#pragma once
// TMultilanguage: translates the texts of one form at run time from the
// current language file (Lang/<LANGUAGE>.ini, one section per form named
// after the form's objectName), can add a language menu to the form's menu
// bar, and in developer mode appends the form's current texts to the
// language file as a section to translate.
//
// Qt's widget classes do not line up with the component classes the
// language files were designed for, so a form registers the components it
// wants translated, in design order, each with its design name (the name in
// the language file's keys) and its family (which keys it has and how they
// are applied). The translator dispatches on the family and finds the
// component by its design name; components that are not registered are left
// alone.
//
// Thread: UI thread.
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

class QAction;
class QMenuBar;
class QWidget;

namespace zarvelin {

// The families of translatable components and the Qt objects each expects.
// "Hint" is a widget's tool tip (an action's status tip and tool tip).
enum class ComponentFamily {
  ButtonsBar,  // QToolBox: sections are its pages, a section's items the
               // buttons directly inside the page
  MainMenu,    // QMenuBar: every item, depth first
  PopupMenu,   // QMenu: every item, depth first
  Label,       // QLabel
  LabeledEdit, // the QLabel bound to an edit (its buddy)
  Panel,       // a widget with a "text" or "title" property (QLabel, QGroupBox)
  Button,      // QPushButton
  Image,       // any widget; its key "Name" renames the object
  SpeedButton, // QAbstractButton (QToolButton used as a flat button)
  ComboBox,    // QComboBox: name, hint and item texts, empty values applied
  ListBox,     // QListWidget: name, hint and item texts, empty values applied
  ToolButton,  // QToolButton on a tool bar
  CheckBox,    // QCheckBox: caption and hint, empty values applied
  RadioButton, // QRadioButton
  GroupBox,    // QGroupBox
  RadioGroup,  // RadioGroupBox: caption, hint and its items as comma text
  Action,      // QAction
  PageControl, // QTabWidget: each page keyed by the page widget's objectName
  DbGrid,      // QAbstractItemView: column titles ("Columns[i].Title.Caption")
  ListView,    // QAbstractItemView: column captions ("Columns[i].Caption")
  StatusBar,   // QStatusBar: its QLabel children are the panels
  Frame,       // a widget with parts of its own (Label, Button, ListView)
};

struct TranslatedComponent {
  std::string Name; // design name
  ComponentFamily Family;
  QPointer<QObject> Object;
  std::vector<TranslatedComponent> Parts; // Frame only: the frame's components
};

class TMultilanguage : public QObject {
  Q_OBJECT
public:
  // `ownerForm` is the form that is translated; it owns the translator. Its
  // objectName names its section in the language files. Creates the folder
  // Lang when it does not exist.
  explicit TMultilanguage(QWidget *ownerForm);
  ~TMultilanguage() override;

  // Registration, in the form's design order.
  void AddComponent(std::string name, ComponentFamily family, QObject *object);
  void AddFrame(std::string name, QWidget *frame, std::vector<TranslatedComponent> parts);
  const std::vector<TranslatedComponent> &Components() const { return components_; }

  // Apply first builds the language menu (default off).
  bool ShowLanguageMenu() const { return showLanguageMenu_; }
  void SetShowLanguageMenu(bool on) { showLanguageMenu_ = on; }
  // In developer mode, Apply first generates the form's section (default on).
  bool AutoGenIniFile() const { return autoGenIniFile_; }
  void SetAutoGenIniFile(bool on) { autoGenIniFile_ = on; }
  // Starts off; turning it on (from off) runs Apply, so a form registers its
  // components first and then activates the translator.
  bool Active() const { return active_; }
  void SetActive(bool on);
  // Called at the end of an Apply that found the form's section.
  void SetOnUpdate(std::function<void()> onUpdate) { onUpdate_ = std::move(onUpdate); }

  // Translates the form now (see the class comment).
  void Apply();

  // A text of the form's section that no registered component carries (a
  // caption or message the form sets at run time), as the last Apply read
  // it; `fallback` (the design text) when the section has no value with
  // more than blanks for `key` (compared without regard to case).
  QString SectionText(const QString &key, const QString &fallback) const;

  // The click handler of every item of the language menu: remembers the
  // item's language in Lang.ini, reloads the string table and translates the
  // form. When Lang.ini cannot be written nothing changes.
  void LanguageClick(QAction *item);

  // The menu "LanguageMenu" once built, else nullptr.
  QMenu *LanguageMenu() const { return languageMenu_; }

private:
  void BuildLanguageMenu();
  void CheckCurrentLanguageItem();
  void GenerateSection(); // section_generator.cpp
  std::string FormName() const;

  QWidget *ownerForm_;
  std::vector<TranslatedComponent> components_;
  bool showLanguageMenu_ = false;
  bool autoGenIniFile_ = true;
  bool active_ = false;
  std::function<void()> onUpdate_;
  bool menuBuilt_ = false;
  // The form's section at the last Apply: case-folded key -> value.
  std::unordered_map<QString, QString> sectionTexts_;
  QPointer<QMenu> languageMenu_;
};

} // namespace zarvelin
