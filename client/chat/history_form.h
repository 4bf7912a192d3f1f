#pragma once
// THistroyForm, the message manager window ("消息管理器"): the search bar, the
// tree of groups and contacts, the grid of 20 messages with its paging
// buttons, the detail memo of the selected message, and the menus that
// delete and export. What it shows and does is decided by ArchiveViewer
// (archive_viewer.h); this class is widgets and wiring. The viewer's steps
// answer later: meanwhile the window goes on, the control that started a
// step is disabled and "正在查找…" or "正在导出…" shows beside the page label.
//
// At most one is open, through OpenMessageManager and CloseMessageManager.
// It is a top-level window (own taskbar entry) that frees itself when closed.
// The MessageArchive it reads must outlive it: the main window closes the
// manager before it lets the database go.
//
// Thread: UI thread.
#include "client/chat/archive_viewer.h"

#include <QIcon>
#include <QMainWindow>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QAction;
class QCloseEvent;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QTableWidget;
class QTextEdit;
class QTreeWidget;
class QTreeWidgetItem;

namespace zarvelin {

// The waits the window shows beside the page label while the database
// answers, with their keys in the language file's [strings].
inline constexpr const char *kArchiveSearchingText = "正在查找…";
inline constexpr const char *kArchiveSearchingKey = "zhengzaichazhao";
inline constexpr const char *kArchiveExportingText = "正在导出…";
inline constexpr const char *kArchiveExportingKey = "zhengzaidaochu";

// What the manager takes from the rest of the client.
struct MessageManagerHooks {
  // The HTML of a message's text (UTF-8 plain text with emoticon codes and
  // picture markers) for the detail memo. Empty: the text shown as escaped
  // plain text.
  std::function<QString(const QString &plainText)> TextToHtml;
  // The main window's tree images: 0 and 1 for an expanded and a collapsed
  // group, a contact's state image index otherwise. Empty: no images.
  std::function<QIcon(int imageIndex)> TreeImage;
  // "查看商友资料": the user information window of a contact.
  std::function<void(std::int32_t userId)> ShowUserInfo;
  // The export file chosen by the user, or nothing when cancelled. The
  // chooser asks before it accepts an existing file. Empty: a save dialog
  // with the filter "All *.txt" and the default extension "txt".
  std::function<std::optional<QString>(QWidget *parent)> ChooseExportPath;
  // An error box. Empty: a warning message box.
  std::function<void(QWidget *parent, const QString &text)> ShowError;
};

class THistroyForm : public QMainWindow {
  Q_OBJECT

public:
  // `treeNodeHeight` is the client's contact-tree row height (20 or 28).
  THistroyForm(MessageArchive &archive, ArchiveViewerSetup setup, MessageManagerHooks hooks,
               int treeNodeHeight = 20);
  ~THistroyForm() override;

  ArchiveViewer &Viewer() { return viewer_; }

  // The menu commands, also reachable from the menus.
  void DeleteMessages(); // "删除消息"
  void ExportMessages(); // "导出消息"
  void ViewContact();    // "查看商友资料"

  // Widgets, for the tests and the skin.
  QComboBox *ContactBox() const { return comboBox1_; }
  QComboBox *RangeBox() const { return comboBox2_; }
  QLineEdit *KeywordEdit() const { return edit1_; }
  QPushButton *SearchButton() const { return speedButton1_; }
  QTreeWidget *Tree() const { return tree_; }
  QTableWidget *Grid() const { return grid_; }
  QLabel *PageLabel() const { return label1_; }
  // The wait beside the page label; hidden while nothing waits.
  QLabel *WaitLabel() const { return waitLabel_; }
  QPushButton *FirstButton() const { return firstNo_; }
  QPushButton *PriorButton() const { return priRecord_; }
  QPushButton *NextButton() const { return nextRecord_; }
  QPushButton *LastButton() const { return lastNo_; }
  QLabel *SendTimeLabel() const { return sendTime_; }
  QLabel *SenderLabel() const { return sendPeople_; }
  QLabel *ReceiverLabel() const { return recPeople_; }
  QTextEdit *Memo() const { return memo_; }
  // The popup menus of the grid (PopupMenu1) and the tree (PopupMenu2), as
  // they stand after PreparePopupMenus.
  QMenu *GridMenu() const { return popupMenu1_; }
  QMenu *TreeMenu() const { return popupMenu2_; }
  // Enables the popup menus' items as they are when they pop up.
  void PreparePopupMenus();
  // The tree's row height in pixels (the contact tree's, 20 or 28).
  void SetTreeNodeHeight(int height);

protected:
  void closeEvent(QCloseEvent *event) override;

private:
  void BuildWidgets(int treeNodeHeight);
  // The form's components for the run-time translator.
  void RegisterTranslation();
  void FillTree();
  void TreeClicked(QTreeWidgetItem *item);
  void Search();
  void ShowPage();
  // The waits: the wait label, and the controls of a step under way off.
  void ShowWaits();
  void ShowRow(int row);
  std::optional<std::size_t> SelectedContact() const;

  ArchiveViewer viewer_;
  MessageManagerHooks hooks_;

  QComboBox *comboBox1_ = nullptr;
  QComboBox *comboBox2_ = nullptr;
  QLineEdit *edit1_ = nullptr;
  QPushButton *speedButton1_ = nullptr;
  QTreeWidget *tree_ = nullptr;
  QTableWidget *grid_ = nullptr;
  QLabel *label1_ = nullptr;
  QLabel *waitLabel_ = nullptr;
  QPushButton *firstNo_ = nullptr;
  QPushButton *priRecord_ = nullptr;
  QPushButton *nextRecord_ = nullptr;
  QPushButton *lastNo_ = nullptr;
  QLabel *sendTime_ = nullptr;
  QLabel *sendPeople_ = nullptr;
  QLabel *recPeople_ = nullptr;
  QTextEdit *memo_ = nullptr;
  QMenu *popupMenu1_ = nullptr;
  QMenu *popupMenu2_ = nullptr;
  QMenu *popupMenu3_ = nullptr;
  QAction *n1_ = nullptr;  // tree: delete
  QAction *n2_ = nullptr;  // grid: delete
  QAction *n3_ = nullptr;  // grid: export
  QAction *n7_ = nullptr;  // tree: export
  QAction *n8_ = nullptr;  // tree: view contact
  QAction *n9_ = nullptr;  // menu: export
  QAction *n10_ = nullptr; // menu: delete
};

// Closes an open manager and opens a new one on `setup` (the copies of the
// main window's groups and contacts, the contact to select, the own id).
THistroyForm *OpenMessageManager(MessageArchive &archive, ArchiveViewerSetup setup,
                                 MessageManagerHooks hooks = {}, int treeNodeHeight = 20);

// Closes and frees the open manager, if any.
void CloseMessageManager();

// The open manager, or null.
THistroyForm *OpenedMessageManager();

} // namespace zarvelin
