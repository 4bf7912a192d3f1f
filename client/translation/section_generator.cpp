// Developer mode: appends the form's current texts to the language file as a
// section to translate (TMultilanguage::GenerateSection).
#include "client/translation/comma_text.h"
#include "client/translation/component_texts.h"
#include "client/translation/lang_files.h"
#include "client/translation/multilanguage.h"
#include "client/translation/radio_group_box.h"
#include "shared/base/gbk.h"
#include "shared/base/ini_file.h"
#include "shared/base/qt_text.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDebug>
#include <QLabel>
#include <QListWidget>
#include <QTabWidget>
#include <QToolBox>
#include <QWidget>
#include <fstream>

namespace zarvelin {

namespace {

// The section's lines, each "key=value". A value is one line of the file, so
// line breaks inside a text become blanks.
class SectionWriter {
public:
  void Line(const QString &text) {
    QString oneLine = text;
    // The pair goes first, so that a Windows line break becomes one blank and not two.
    oneLine.replace(QLatin1String("\r\n"), QLatin1String(" "));
    oneLine.replace(QLatin1Char('\r'), QLatin1Char(' '));
    oneLine.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text_ += oneLine.toStdString();
    // Written out in full because the file is opened in binary mode, which adds no carriage
    // return.
    text_ += "\r\n";
  }
  void Key(const QString &key, const QString &value) { Line(key + "=" + value); }
  void CaptionHint(const QString &prefix, const QObject *object) {
    Key(prefix + ".Caption", CaptionOf(object));
    Key(prefix + ".Hint", HintOf(object));
  }
  // Builds its keys exactly as ApplyColumns does, so the titles written here are found again on
  // reading.
  void Columns(const QString &prefix, const char *suffix, const QObject *view) {
    for (int i = 0; i < ColumnCount(view); ++i) {
      Key(prefix + ".Columns[" + QString::number(i) + "]" + suffix, ColumnCaption(view, i));
    }
  }
  const std::string &Text() const { return text_; }

private:
  std::string text_; // UTF-8
};

void WriteItems(SectionWriter &out, const QString &n, const QObject *object) {
  QStringList items;
  QString caption;
  if (const auto *combo = qobject_cast<const QComboBox *>(object)) {
    caption = combo->objectName();
    for (int i = 0; i < combo->count(); ++i) {
      items << combo->itemText(i);
    }
  } else if (const auto *list = qobject_cast<const QListWidget *>(object)) {
    // A list without a current item gives a null pointer here, hence the empty caption.
    caption = list->currentItem() != nullptr ? list->currentItem()->text() : QString();
    for (int i = 0; i < list->count(); ++i) {
      items << list->item(i)->text();
    }
  }
  out.Key(n + ".Caption", caption);
  out.Key(n + ".Hint", HintOf(object));
  // Numbered from 0 without a dot before "Items", as ApplyItems looks them up: "BoxItems0.line",
  // "BoxItems1.line".
  for (int i = 0; i < items.size(); ++i) {
    out.Key(n + "Items" + QString::number(i) + ".line", items[i]);
  }
}

// Mirrors ApplyComponent: a key spelt differently on the two sides, other than in case, would be
// written but not found on reading. A new family needs a case in both. The object must not be
// null, which GenerateSection checks before the call.
void WriteComponent(SectionWriter &out, const TranslatedComponent &c) {
  const QObject *object = c.Object;
  const QString n = Q(c.Name);
  switch (c.Family) {
  case ComponentFamily::ButtonsBar:
    if (const auto *bar = qobject_cast<const QToolBox *>(object)) {
      for (int i = 0; i < bar->count(); ++i) {
        const QString section = n + "Sections" + QString::number(i);
        out.Key(section + ".Caption", bar->itemText(i));
        out.Key(section + ".Hint", bar->itemToolTip(i));
        const auto items =
            bar->widget(i)->findChildren<QAbstractButton *>(QString(), Qt::FindDirectChildrenOnly);
        // The numbers are positions among the direct children, so reordering a page's buttons
        // after the section was written shifts the texts.
        for (int j = 0; j < items.size(); ++j) {
          out.CaptionHint(section + "Items" + QString::number(j), items[j]);
        }
      }
    }
    break;
  case ComponentFamily::MainMenu:
  case ComponentFamily::PopupMenu:
    for (const QAction *item : MenuItemsDepthFirst(object)) {
      out.Key(MenuItemName(item) + ".Caption", item->text());
      out.Key(MenuItemName(item) + ".hint", HintOf(item));
    }
    break;
  case ComponentFamily::Label:
  case ComponentFamily::Panel:
  case ComponentFamily::Button:
  case ComponentFamily::SpeedButton:
  case ComponentFamily::ToolButton:
  case ComponentFamily::CheckBox:
  case ComponentFamily::RadioButton:
  case ComponentFamily::GroupBox:
  case ComponentFamily::Action:
    out.CaptionHint(n, object);
    break;
  case ComponentFamily::LabeledEdit:
    out.CaptionHint(n + ".EditLabel", object);
    break;
  case ComponentFamily::Image:
    out.Key(n + ".Name", object->objectName());
    out.Key(n + ".Hint", HintOf(object));
    break;
  case ComponentFamily::ComboBox:
  case ComponentFamily::ListBox:
    WriteItems(out, n, object);
    break;
  case ComponentFamily::RadioGroup: {
    out.CaptionHint(n, object);
    std::vector<std::string> items;
    // The cast fails for an object that is not a RadioGroupBox; the key is then still written,
    // from an empty list.
    if (const auto *group = qobject_cast<const RadioGroupBox *>(object)) {
      for (const QString &item : group->Items()) {
        items.push_back(item.toStdString());
      }
    }
    out.Key(n + ".Items.CommaText", Q(ToCommaText(items)));
    break;
  }
  case ComponentFamily::PageControl:
    if (const auto *pages = qobject_cast<const QTabWidget *>(object)) {
      for (int i = 0; i < pages->count(); ++i) {
        const QString page = pages->widget(i)->objectName();
        // Skipped on reading too, as the key would start with the dot and be the same for every
        // nameless page.
        if (!page.isEmpty()) {
          out.Key(page + ".Caption", pages->tabText(i));
          out.Key(page + ".Hint", pages->tabToolTip(i));
        }
      }
    }
    break;
  case ComponentFamily::DbGrid:
    out.Columns(n, ".Title.Caption", object);
    break;
  case ComponentFamily::ListView:
    out.Columns(n, ".Caption", object);
    break;
  case ComponentFamily::StatusBar: {
    const std::vector<QLabel *> panels = StatusPanels(object);
    for (std::size_t i = 0; i < panels.size(); ++i) {
      out.Key(n + ".Panels[" + QString::number(i) + "].Text", panels[i]->text());
    }
    break;
  }
  case ComponentFamily::Frame:
    for (const TranslatedComponent &part : c.Parts) {
      if (part.Object == nullptr) {
        continue;
      }
      const QString prefix = n + "." + Q(part.Name);
      // The same three families as in ApplyFrame; parts of other families produce no lines.
      if (part.Family == ComponentFamily::Label || part.Family == ComponentFamily::Button) {
        out.CaptionHint(prefix, part.Object);
      } else if (part.Family == ComponentFamily::ListView) {
        out.Columns(prefix, ".Caption", part.Object);
      }
    }
    break;
  }
}

} // namespace

// Only ever appends a section that is not there yet, so translations already entered are kept. The
// price is that components registered later do not reach an existing section; it has to be removed
// from the file to be generated again. Apply calls this before it reads the file.
void TMultilanguage::GenerateSection() {
  const std::string form = FormName();
  const std::filesystem::path langFile = GetLangFileName();
  std::error_code ec;
  // Opening a stream creates a missing file but not a missing folder, so only the folder is
  // required here. A form without a name could not be found again by its section.
  if (form.empty() || !std::filesystem::is_directory(langFile.parent_path(), ec)) {
    return;
  }
  if (std::filesystem::exists(langFile, ec) && IniFile(langFile).SectionExists(form)) {
    return;
  }
  SectionWriter out;
  // The empty line also ends a last line that has no line break; without it, "[Form1]" would be
  // joined to that line and not start a section.
  out.Line("");
  out.Line(Q("[" + form + "]"));
  // The lower-case key is found as "Caption" on reading, since keys are case-folded there.
  out.Key("caption", ownerForm_->windowTitle());
  out.Key("Hint", ownerForm_->toolTip());
  for (const TranslatedComponent &c : components_) {
    if (c.Object != nullptr) {
      WriteComponent(out, c);
    }
  }
  // Append mode keeps the other forms' sections, and binary mode keeps a text-mode stream on
  // Windows from turning "\r\n" into "\r\r\n".
  std::ofstream file(langFile, std::ios::binary | std::ios::app);
  // The section is collected in memory as UTF-8 and converted in one piece, just before the single
  // write.
  file << Utf8ToGbk(out.Text());
  // Closing flushes the buffer, so the test below covers a failed open, a failed write and a
  // failed flush. A failure is only logged, and Apply goes on with whatever the file holds.
  file.close();
  if (!file) {
    qDebug() << "cannot append the section of" << form.c_str() << "to" << langFile.c_str();
  }
}

} // namespace zarvelin
