/*
 * Lets the user browse, search, delete and export archived messages in a Qt window, with an
 * ArchiveViewer member holding the data and deciding what each step does. The constructor builds
 * the widgets, registers them for translation, fills the tree, then hooks and starts the viewer;
 * the later steps need what the earlier ones made. A search, contact or paging click calls the
 * viewer and then ShowWaits, and the viewer's change hook redraws through ShowPage and ShowWaits.
 * Selecting a grid row fetches that message's detail into the memo. A static QPointer tracks the
 * window opened through OpenMessageManager.
 */
#include "client/chat/history_form.h"
#include "shared/base/qt_text.h"

#include "client/translation/multilanguage.h"
#include "shared/base/lang_strings.h"

#include <QCloseEvent>
#include <QColor>
#include <QComboBox>
#include <QFileDialog>
#include <QFont>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QTextEdit>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace zarvelin {

namespace {

constexpr int kContactColumnWidth = 160;
// Widths of columns 0 to 2; BuildWidgets widens the first one if the font needs it. They add up to
// 403 pixels.
constexpr int kGridColumnWidths[] = {128, 137, 138}; // the text column takes the rest
constexpr int kClientWidth = 820;
constexpr int kClientHeight = 466;

// Tree items carry what they stand for.
constexpr int kKindRole = Qt::UserRole;
// For a group this is an index into viewer_.Tree(), for a contact an index into
// viewer_.Contacts(). Check kKindRole before using it, since the same number means different
// things in the two lists.
constexpr int kIndexRole = Qt::UserRole + 1;
// The kinds start at 1 because an item without data reads back as 0, which then matches neither
// kind.
enum NodeKind { kGroupNode = 1, kContactNode = 2 };

// Holds the open window without owning it. A QPointer turns null by itself when the form is
// destroyed, so a form that the event loop deletes later cannot leave a dangling pointer here.
QPointer<THistroyForm> &OpenHistoryForm() {
  static QPointer<THistroyForm> form;
  return form;
}

// Escapes first, so that the <br> tags added afterwards stay tags. "\r\n" is replaced before the
// single characters, otherwise one Windows line end would give two breaks: "a<b\r\nc" becomes
// "a&lt;b<br>c".
QString PlainTextHtml(const QString &text) {
  QString html = text.toHtmlEscaped();
  html.replace(QLatin1String("\r\n"), QLatin1String("<br>"));
  html.replace(QLatin1Char('\n'), QLatin1String("<br>"));
  html.replace(QLatin1Char('\r'), QLatin1String("<br>"));
  return html;
}

// A grid cell holds one line.
QString OneLine(const std::string &utf8) {
  QString s = Q(utf8);
  // The pair goes first so that "\r\n" becomes one space and not two.
  s.replace(QLatin1String("\r\n"), QLatin1String(" "));
  s.replace(QLatin1Char('\n'), QLatin1Char(' '));
  s.replace(QLatin1Char('\r'), QLatin1Char(' '));
  return s;
}

// Returns nothing when the dialog is cancelled. The default suffix is added to a name typed
// without one, so "log" comes back as "log.txt".
std::optional<QString> AskExportPath(QWidget *parent) {
  QFileDialog dialog(parent);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilter(QStringLiteral("All *.txt (*.txt)"));
  dialog.setDefaultSuffix(QStringLiteral("txt"));
  // The dialog asks before it accepts an existing file (no
  // DontConfirmOverwrite).
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
    return std::nullopt;
  }
  return dialog.selectedFiles().front();
}

} // namespace

// The change hook is set before Start so that an answer to the first load finds it in place. The
// hook captures `this` and lives in viewer_, a member, so it goes away with the form. ShowPage and
// ShowWaits then run once directly, to draw the starting state without waiting for an answer.
THistroyForm::THistroyForm(MessageArchive &archive, ArchiveViewerSetup setup,
                           MessageManagerHooks hooks, int treeNodeHeight)
    : QMainWindow(nullptr), viewer_(archive, std::move(setup)), hooks_(std::move(hooks)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setObjectName(QStringLiteral("HistroyForm"));
  setWindowTitle(QStringLiteral("消息管理器"));
  BuildWidgets(treeNodeHeight);
  RegisterTranslation();
  FillTree();
  viewer_.SetChangeHook([this] {
    ShowPage();
    ShowWaits();
  });
  viewer_.Start();
  ShowPage();
  ShowWaits();
}

void THistroyForm::closeEvent(QCloseEvent *event) {
  // Closed is gone for OpenMessageManager, even before the deferred delete.
  if (OpenHistoryForm() == this) {
    OpenHistoryForm().clear();
  }
  QMainWindow::closeEvent(event);
}

// Covers a form that is deleted without a close event. The comparison with `this` keeps a form
// that was constructed directly from clearing the entry of another one that is open.
THistroyForm::~THistroyForm() {
  if (OpenHistoryForm() == this) {
    OpenHistoryForm().clear();
  }
}

// Must run after BuildWidgets, because it reads the object names given there and needs the menus
// to exist. The translator is a child of the form and is freed with it. Only the two popup menus,
// the five buttons and the three head labels are registered; the menu bar and popupMenu3_ are not.
void THistroyForm::RegisterTranslation() {
  auto *translator = new TMultilanguage(this);
  const std::pair<QAction *, const char *> items[] = {
      {n1_, "N1"}, {n2_, "N2"}, {n3_, "N3"}, {n7_, "N7"}, {n8_, "N8"}};
  for (const auto &[item, name] : items) {
    item->setObjectName(name);
  }
  translator->AddComponent("PopupMenu1", ComponentFamily::PopupMenu, popupMenu1_);
  translator->AddComponent("PopupMenu2", ComponentFamily::PopupMenu, popupMenu2_);
  for (QPushButton *b : {speedButton1_, firstNo_, priRecord_, nextRecord_, lastNo_}) {
    translator->AddComponent(b->objectName().toStdString(), ComponentFamily::SpeedButton, b);
  }
  for (QLabel *l : {sendTime_, sendPeople_, recPeople_}) {
    translator->AddComponent(l->objectName().toStdString(), ComponentFamily::Label, l);
  }
  // Activated last, when all the components have been added.
  translator->SetActive(true);
}

// Creates every widget and connects the signals. It needs viewer_ to be constructed already, since
// the contact choices come from it, and it runs once per form. The widgets belong to their Qt
// parents, so the member pointers are plain references that need no delete.
void THistroyForm::BuildWidgets(int treeNodeHeight) {
  auto *central = new QWidget(this);
  auto *outer = new QVBoxLayout(central);
  outer->setContentsMargins(4, 4, 4, 4);
  outer->setSpacing(4);

  // Search bar.
  auto *bar = new QHBoxLayout;
  bar->addWidget(new QLabel(QStringLiteral("范围："), central));
  comboBox1_ = new QComboBox(central);
  comboBox1_->setObjectName(QStringLiteral("ComboBox1"));
  // Search passes the selected index back to the viewer, so the entries must stay in the order of
  // ContactChoices, with nothing inserted or sorted.
  for (const std::string &choice : viewer_.ContactChoices()) {
    comboBox1_->addItem(Q(choice));
  }
  comboBox1_->setCurrentIndex(0);
  bar->addWidget(comboBox1_);
  bar->addWidget(new QLabel(QStringLiteral("时间范围："), central));
  comboBox2_ = new QComboBox(central);
  comboBox2_->setObjectName(QStringLiteral("ComboBox2"));
  // The position in this box is cast to ArchiveTimeRange in Search, so the texts must keep the
  // order of that enum's values.
  for (std::string_view text : kArchiveTimeRangeTexts) {
    comboBox2_->addItem(Q(std::string(text)));
  }
  comboBox2_->setCurrentIndex(0); // "一个星期内", and the search uses it
  bar->addWidget(comboBox2_);
  bar->addWidget(new QLabel(QStringLiteral("关键字："), central));
  edit1_ = new QLineEdit(central);
  edit1_->setObjectName(QStringLiteral("Edit1"));
  bar->addWidget(edit1_, 1);
  speedButton1_ = new QPushButton(QStringLiteral("查找"), central);
  speedButton1_->setObjectName(QStringLiteral("SpeedButton1"));
  bar->addWidget(speedButton1_);
  outer->addLayout(bar);

  auto *body = new QHBoxLayout;
  tree_ = new QTreeWidget(central);
  tree_->setObjectName(QStringLiteral("VirtualStringTree1"));
  tree_->setHeaderHidden(true);
  tree_->setFixedWidth(kContactColumnWidth);
  tree_->setContextMenuPolicy(Qt::CustomContextMenu);
  SetTreeNodeHeight(treeNodeHeight);
  body->addWidget(tree_);

  auto *right = new QVBoxLayout;
  // The row count is fixed at one page. A page with fewer messages leaves its last rows empty
  // instead of shrinking the grid.
  grid_ = new QTableWidget(ArchiveViewer::kPageSize, 4, central);
  grid_->setObjectName(QStringLiteral("StringGrid1"));
  grid_->setHorizontalHeaderLabels({QStringLiteral("发送时间"), QStringLiteral("发信人"),
                                    QStringLiteral("收件人"), QStringLiteral("内容")});
  for (int c = 0; c < 3; ++c) {
    grid_->setColumnWidth(c, kGridColumnWidths[c]);
  }
  // The time column is at least wide enough for its text in this font; the
  // last column takes the width that is left, so its heading stays in view.
  grid_->setColumnWidth(
      0,
      std::max(kGridColumnWidths[0],
               grid_->fontMetrics().horizontalAdvance(QStringLiteral("2024-06-14 08:23:00")) + 12));
  grid_->horizontalHeader()->setStretchLastSection(true);
  grid_->verticalHeader()->setVisible(false);
  grid_->verticalHeader()->setDefaultSectionSize(18);
  grid_->setSelectionBehavior(QAbstractItemView::SelectRows);
  grid_->setSelectionMode(QAbstractItemView::SingleSelection);
  grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  grid_->setContextMenuPolicy(Qt::CustomContextMenu);
  right->addWidget(grid_, 3);

  auto *paging = new QHBoxLayout;
  label1_ = new QLabel(central);
  label1_->setObjectName(QStringLiteral("Label1"));
  paging->addWidget(label1_);
  waitLabel_ = new QLabel(central);
  waitLabel_->setObjectName(QStringLiteral("LabelWait"));
  waitLabel_->setVisible(false);
  paging->addWidget(waitLabel_);
  paging->addStretch(1);
  firstNo_ = new QPushButton(QStringLiteral("首页"), central);
  priRecord_ = new QPushButton(QStringLiteral("上一页"), central);
  nextRecord_ = new QPushButton(QStringLiteral("下一页"), central);
  lastNo_ = new QPushButton(QStringLiteral("尾页"), central);
  firstNo_->setObjectName(QStringLiteral("FirstNo"));
  priRecord_->setObjectName(QStringLiteral("PriRecord"));
  nextRecord_->setObjectName(QStringLiteral("NextRecord"));
  lastNo_->setObjectName(QStringLiteral("LastNo"));
  for (QPushButton *b : {firstNo_, priRecord_, nextRecord_, lastNo_}) {
    paging->addWidget(b);
  }
  right->addLayout(paging);

  auto *heads = new QHBoxLayout;
  sendTime_ = new QLabel(QStringLiteral("时间："), central);
  sendPeople_ = new QLabel(QStringLiteral("发信人："), central);
  recPeople_ = new QLabel(QStringLiteral("收件人："), central);
  sendTime_->setObjectName(QStringLiteral("SendTime"));
  sendPeople_->setObjectName(QStringLiteral("SendPeople"));
  recPeople_->setObjectName(QStringLiteral("RecPeople"));
  heads->addWidget(sendTime_, 2);
  heads->addWidget(sendPeople_, 1);
  heads->addWidget(recPeople_, 1);
  right->addLayout(heads);

  memo_ = new QTextEdit(central);
  memo_->setObjectName(QStringLiteral("RxRichEdit1"));
  memo_->setReadOnly(true);
  memo_->setContextMenuPolicy(Qt::CustomContextMenu);
  right->addWidget(memo_, 1);
  body->addLayout(right, 1);
  outer->addLayout(body, 1);
  setCentralWidget(central);

  // Menus.
  QMenu *file = menuBar()->addMenu(QStringLiteral("文件"));
  n9_ = file->addAction(QStringLiteral("导出消息"));
  QMenu *edit = menuBar()->addMenu(QStringLiteral("编辑"));
  n10_ = edit->addAction(QStringLiteral("删除消息"));
  connect(n9_, &QAction::triggered, this, &THistroyForm::ExportMessages);
  connect(n10_, &QAction::triggered, this, &THistroyForm::DeleteMessages);

  popupMenu1_ = new QMenu(this);
  n2_ = popupMenu1_->addAction(QStringLiteral("删除消息"));
  n3_ = popupMenu1_->addAction(QStringLiteral("导出消息"));
  connect(n2_, &QAction::triggered, this, &THistroyForm::DeleteMessages);
  connect(n3_, &QAction::triggered, this, &THistroyForm::ExportMessages);

  popupMenu2_ = new QMenu(this);
  n1_ = popupMenu2_->addAction(QStringLiteral("删除消息"));
  n7_ = popupMenu2_->addAction(QStringLiteral("导出消息"));
  n8_ = popupMenu2_->addAction(QStringLiteral("查看商友资料"));
  connect(n1_, &QAction::triggered, this, &THistroyForm::DeleteMessages);
  connect(n7_, &QAction::triggered, this, &THistroyForm::ExportMessages);
  connect(n8_, &QAction::triggered, this, &THistroyForm::ViewContact);

  popupMenu3_ = new QMenu(this);
  QAction *n6 = popupMenu3_->addAction(QStringLiteral("复制"));
  QAction *n11 = popupMenu3_->addAction(QStringLiteral("全选"));
  connect(n6, &QAction::triggered, memo_, &QTextEdit::copy);
  connect(n11, &QAction::triggered, memo_, &QTextEdit::selectAll);

  // Item views report this position in viewport coordinates, so it is mapped through the viewport;
  // mapping through the grid itself would shift the menu by the height of the header. The items
  // are enabled or disabled just before the menu shows, because the state may have changed since
  // the last time.
  connect(grid_, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
    PreparePopupMenus();
    popupMenu1_->popup(grid_->viewport()->mapToGlobal(pos));
  });
  // Delete and export take no tree item: they work on what the viewer has open, while ViewContact
  // uses the tree's selection.
  connect(tree_, &QWidget::customContextMenuRequested, this, [this](const QPoint &pos) {
    PreparePopupMenus();
    popupMenu2_->popup(tree_->viewport()->mapToGlobal(pos));
  });
  connect(memo_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint &pos) { popupMenu3_->popup(memo_->mapToGlobal(pos)); });

  // Wiring.
  connect(speedButton1_, &QPushButton::clicked, this, &THistroyForm::Search);
  connect(tree_, &QTreeWidget::itemClicked, this,
          [this](QTreeWidgetItem *item) { TreeClicked(item); });
  connect(tree_, &QTreeWidget::itemExpanded, this, [this](QTreeWidgetItem *item) {
    if (hooks_.TreeImage) {
      item->setIcon(0, hooks_.TreeImage(0));
    }
  });
  connect(tree_, &QTreeWidget::itemCollapsed, this, [this](QTreeWidgetItem *item) {
    if (hooks_.TreeImage) {
      item->setIcon(0, hooks_.TreeImage(1));
    }
  });
  // Fires for a change of column as well as of row, and with row -1 when the current cell is
  // cleared; ShowRow ignores the latter.
  connect(grid_, &QTableWidget::currentCellChanged, this,
          [this](int row, int, int, int) { ShowRow(row); });
  connect(firstNo_, &QPushButton::clicked, this, [this] {
    viewer_.FirstPage();
    ShowWaits();
  });
  connect(priRecord_, &QPushButton::clicked, this, [this] {
    viewer_.PriorPage();
    ShowWaits();
  });
  connect(nextRecord_, &QPushButton::clicked, this, [this] {
    viewer_.NextPage();
    ShowWaits();
  });
  connect(lastNo_, &QPushButton::clicked, this, [this] {
    viewer_.LastPage();
    ShowWaits();
  });

  // Client area 820 x 466 below the menu bar, centred on the screen.
  resize(kClientWidth, kClientHeight + menuBar()->sizeHint().height());
  if (QScreen *screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(0, 0), size());
    frame.moveCenter(screen->availableGeometry().center());
    move(frame.topLeft());
  }
}

// Adds the groups and their contacts to the tree, storing list indexes and not pointers in the
// items. The tree is filled once, so the indexes hold only as long as the viewer's group and
// contact lists keep their order.
void THistroyForm::FillTree() {
  const auto &contacts = viewer_.Contacts();
  const auto initial = viewer_.InitialContact();
  for (std::size_t g = 0; g < viewer_.Tree().size(); ++g) {
    const ArchiveTreeGroup &group = viewer_.Tree()[g];
    auto *groupItem = new QTreeWidgetItem(tree_, {Q(group.Group.GroupName)});
    groupItem->setData(0, kKindRole, kGroupNode);
    groupItem->setData(0, kIndexRole, static_cast<qulonglong>(g));
    for (std::size_t i : group.Contacts) {
      auto *item = new QTreeWidgetItem(groupItem, {Q(contacts[i].User.NickName)});
      item->setData(0, kKindRole, kContactNode);
      item->setData(0, kIndexRole, static_cast<qulonglong>(i));
      if (hooks_.TreeImage) {
        item->setIcon(0, hooks_.TreeImage(contacts[i].StateImage));
      }
      // Only selects the item. Setting the current item does not emit itemClicked, so TreeClicked
      // does not run and no contact is opened from here.
      if (initial && *initial == i) {
        tree_->setCurrentItem(item);
      }
    }
    groupItem->setExpanded(true);
    if (hooks_.TreeImage) {
      groupItem->setIcon(0, hooks_.TreeImage(0));
    }
  }
}

// Gives the index into viewer_.Contacts(), or nothing when no item or a group is selected. The
// tree allows a single selection, so the first selected item is the only one.
std::optional<std::size_t> THistroyForm::SelectedContact() const {
  const QList<QTreeWidgetItem *> selected = tree_->selectedItems();
  if (selected.isEmpty() || selected.front()->data(0, kKindRole).toInt() != kContactNode) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(selected.front()->data(0, kIndexRole).toULongLong());
}

// A click on a group changes nothing and leaves the open messages as they are.
void THistroyForm::TreeClicked(QTreeWidgetItem *item) {
  if (item == nullptr || item->data(0, kKindRole).toInt() != kContactNode) {
    return;
  }
  viewer_.OpenContact(static_cast<std::size_t>(item->data(0, kIndexRole).toULongLong()));
  ShowWaits();
}

// Turns the search bar into a viewer call. A time range index outside the list, such as -1 for no
// selection, is passed as no range, while a missing contact choice falls back to entry 0. The
// keyword is passed as UTF-8.
void THistroyForm::Search() {
  const int range = comboBox2_->currentIndex();
  std::optional<ArchiveTimeRange> chosen;
  if (range >= 0 && range < static_cast<int>(kArchiveTimeRangeTexts.size())) {
    chosen = static_cast<ArchiveTimeRange>(range);
  }
  const int choice = std::max(comboBox1_->currentIndex(), 0);
  if (viewer_.Search(static_cast<std::size_t>(choice), chosen, edit1_->text().toStdString())) {
    ShowWaits();
  }
}

// Brings the wait label and the controls in line with the viewer's current state. It derives
// everything afresh, so it can be called at any time and any number of times. A search and an
// export may run together, and then both texts show, separated by two spaces.
void THistroyForm::ShowWaits() {
  QStringList waits;
  if (viewer_.Searching()) {
    waits << Q(LangStringOr(kArchiveSearchingKey, kArchiveSearchingText));
  }
  if (viewer_.Exporting()) {
    waits << Q(LangStringOr(kArchiveExportingKey, kArchiveExportingText));
  }
  waitLabel_->setText(waits.join(QStringLiteral("  ")));
  waitLabel_->setVisible(!waits.isEmpty());
  speedButton1_->setEnabled(!viewer_.Searching());
  const ArchivePagingButtons b = viewer_.Buttons();
  firstNo_->setEnabled(b.First);
  priRecord_->setEnabled(b.Prior);
  nextRecord_->setEnabled(b.Next);
  lastNo_->setEnabled(b.Last);
  // The menu bar's items; the popup menus' are set as they pop up.
  n10_->setEnabled(!viewer_.Deleting());
  n9_->setEnabled(!viewer_.Exporting());
}

// Draws the viewer's current page into the grid. With nothing open it only switches the paging
// buttons off and leaves the grid alone.
void THistroyForm::ShowPage() {
  if (!viewer_.IsOpen()) {
    for (QPushButton *b : {firstNo_, priRecord_, nextRecord_, lastNo_}) {
      b->setEnabled(false);
    }
    return;
  }
  // Keeps currentCellChanged from reaching ShowRow while the cells are replaced and the current
  // cell is reset.
  QSignalBlocker block(grid_);
  grid_->clearContents();
  const auto &rows = viewer_.PageRows();
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const int row = static_cast<int>(r);
    grid_->setItem(row, 0, new QTableWidgetItem(OneLine(rows[r].SendTime)));
    grid_->setItem(row, 1, new QTableWidgetItem(OneLine(rows[r].Sender)));
    grid_->setItem(row, 2, new QTableWidgetItem(OneLine(rows[r].Receiver)));
    grid_->setItem(row, 3, new QTableWidgetItem(OneLine(rows[r].Text)));
  }
  // Without a current cell, the next click always counts as a change. If row 0 stayed current
  // across a page turn, clicking row 0 on the new page would emit nothing and the memo would keep
  // the old message.
  grid_->setCurrentCell(-1, -1);
  label1_->setText(Q(viewer_.PageLabel()));
  const ArchivePagingButtons b = viewer_.Buttons();
  firstNo_->setEnabled(b.First);
  priRecord_->setEnabled(b.Prior);
  nextRecord_->setEnabled(b.Next);
  lastNo_->setEnabled(b.Last);
}

// Fills the memo and the three head labels from the message in `row`. A negative row, or one for
// which the viewer has no detail, leaves the previous message on show.
void THistroyForm::ShowRow(int row) {
  if (row < 0) {
    return;
  }
  const std::optional<ArchiveMessageDetail> detail =
      viewer_.SelectRow(static_cast<std::size_t>(row));
  if (!detail) {
    return;
  }
  // Starts from the widget's own font, which is never changed here; only the document's default
  // font is. A message without a font name or with size 0 therefore gets the memo's normal values
  // and not those of the message shown before.
  QFont font = memo_->font();
  if (!detail->Font.Name.empty()) {
    font.setFamily(Q(detail->Font.Name));
  }
  if (detail->Font.Size > 0) {
    font.setPointSize(detail->Font.Size);
  }
  font.setBold(detail->Font.Bold);
  font.setItalic(detail->Font.Italic);
  font.setUnderline(detail->Font.Underline);
  font.setStrikeOut(detail->Font.StrikeOut);
  memo_->document()->setDefaultFont(font);
  // The palette colour applies to text for which the HTML sets no colour of its own.
  QPalette palette = memo_->palette();
  palette.setColor(QPalette::Text, QColor(detail->Font.Red, detail->Font.Green, detail->Font.Blue));
  memo_->setPalette(palette);
  const QString text = Q(detail->Text);
  memo_->setHtml(hooks_.TextToHtml ? hooks_.TextToHtml(text) : PlainTextHtml(text));
  sendTime_->setText(Q(detail->SendTimeLabel));
  recPeople_->setText(Q(detail->ReceiverLabel));
  sendPeople_->setText(Q(detail->SenderLabel));
}

void THistroyForm::PreparePopupMenus() {
  const bool open = viewer_.IsOpen();
  // A delete or an export under way keeps its items off until it answers.
  const bool deleting = viewer_.Deleting();
  const bool exporting = viewer_.Exporting();
  n2_->setEnabled(open && !deleting);
  n3_->setEnabled(open && !exporting);
  if (open) {
    const int row = grid_->currentRow();
    // The test for row >= 0 must come before the cast, because -1 would turn into a huge unsigned
    // row number.
    n1_->setEnabled(!deleting && row >= 0 && viewer_.RowHasMessage(static_cast<std::size_t>(row)));
  }
  n7_->setEnabled(!exporting);
  n8_->setEnabled(SelectedContact().has_value());
}

// The menu bar's item can be enabled with nothing open, so the check is made here too. ShowWaits
// then turns that item off if the delete is still under way.
void THistroyForm::DeleteMessages() {
  if (!viewer_.IsOpen()) {
    return;
  }
  viewer_.DeleteResult();
  ShowWaits();
}

// Checks the state before asking for a file, so the user is not asked for a path that cannot be
// used. An empty path counts as cancelled. A successful export ends without a message; a failed
// one shows its error through the hook or a warning box.
void THistroyForm::ExportMessages() {
  if (!viewer_.IsOpen() || viewer_.Exporting()) {
    return;
  }
  const std::optional<QString> path =
      hooks_.ChooseExportPath ? hooks_.ChooseExportPath(this) : AskExportPath(this);
  if (!path || path->isEmpty()) {
    return;
  }
  // The answer comes only while this window (and so its viewer) lives.
  viewer_.ExportToFile(
      std::filesystem::path(path->toStdString()), [this](const ArchiveExportOutcome &outcome) {
        if (outcome.Ok) {
          return;
        }
        const QString text = Q(outcome.Error);
        if (hooks_.ShowError) {
          hooks_.ShowError(this, text);
        } else {
          // The error names the chosen file: plain text.
          QMessageBox box(QMessageBox::Warning, windowTitle(), text, QMessageBox::Ok, this);
          box.setTextFormat(Qt::PlainText);
          box.exec();
        }
      });
  ShowWaits();
}

// Does nothing when a group or no item is selected, or when the client gave no hook.
void THistroyForm::ViewContact() {
  const std::optional<std::size_t> contact = SelectedContact();
  if (!contact || !hooks_.ShowUserInfo) {
    return;
  }
  hooks_.ShowUserInfo(viewer_.Contacts()[*contact].User.UserId);
}

void THistroyForm::SetTreeNodeHeight(int height) {
  // This replaces the tree's whole style sheet, so any other rule for the tree has to go into this
  // string as well.
  tree_->setStyleSheet(QStringLiteral("QTreeView::item { height: %1px; }").arg(height));
}

// The old window is freed before the new one is built, so two managers opened this way never exist
// together. The caller must not keep or delete the returned pointer, because the form frees itself
// when closed; OpenedMessageManager gives the current one or null.
THistroyForm *OpenMessageManager(MessageArchive &archive, ArchiveViewerSetup setup,
                                 MessageManagerHooks hooks, int treeNodeHeight) {
  CloseMessageManager();
  auto *form = new THistroyForm(archive, std::move(setup), std::move(hooks), treeNodeHeight);
  OpenHistoryForm() = form;
  form->show();
  return form;
}

// Works on a local copy, since the shared pointer is cleared first. close() only schedules the
// delete, so the form is deleted here as well, and Qt drops the scheduled one with it. On return
// the viewer is gone, and the caller may let the archive go.
void CloseMessageManager() {
  QPointer<THistroyForm> form = OpenHistoryForm();
  OpenHistoryForm().clear();
  if (form) {
    form->close();
    delete form.data(); // freed now, not at the next turn of the event loop
  }
}

THistroyForm *OpenedMessageManager() {
  return OpenHistoryForm().data();
}

} // namespace zarvelin
