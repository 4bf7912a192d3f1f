#include "client/session/forms/find_form.h"
#include "shared/base/qt_text.h"

#include "client/session/forms/combo_fillers.h"
#include "client/session/forms/form_grid.h"
#include "client/session/forms/main_form_dialogs.h"
#include "client/translation/multilanguage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace zarvelin {

namespace {

struct Column {
  const char *caption;
  int width;
};
constexpr Column kColumns[] = {{"用户名", 90}, {"昵称", 90},  {"性别", 40},
                               {"年龄", 40},   {"来自", 100}, {"状态", 40}};

} // namespace

namespace {

// Message boxes and the validation window, where the client gave none.
TFindFormEnv WithDefaults(TFindFormEnv env, QWidget *owner) {
  if (!env.Find.Message) {
    env.Find.Message = [owner](const std::string &text) {
      auto *box = new QMessageBox(QMessageBox::Information, owner->windowTitle(), Q(text),
                                  QMessageBox::Ok, owner);
      box->setTextFormat(Qt::PlainText);
      box->setAttribute(Qt::WA_DeleteOnClose);
      box->open();
    };
  }
  if (!env.Find.AskValidation) {
    env.Find.AskValidation = [owner](const std::string &name,
                                     const std::vector<std::string> &groups,
                                     std::function<void(std::optional<TValidationAnswer>)> done) {
      AskValidationDialog(owner, name, groups, std::move(done));
    };
  }
  return env;
}

} // namespace

TfrmFind::TfrmFind(TFindFormEnv env)
    : QWidget(nullptr, Qt::Window), env_(WithDefaults(std::move(env), this)),
      controller_(env_.Find) {
  setObjectName("frmFind");
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle("添加好友");
  PageControl1 = new QTabWidget(this);
  PageControl1->setObjectName("PageControl1");

  auto *add = new QWidget(PageControl1);
  add->setObjectName("TabSheet1");
  edtName = new QLineEdit(add);
  CBGroup = new QComboBox(add);
  btnAdd = new QPushButton("添加", add);
  btnCancel = new QPushButton("取消", add);
  auto *addGrid = new QGridLayout(add);
  QLabel *label1 = AddCaptionedField(*addGrid, "用户名：", edtName, 0, 0, 2);
  QLabel *label2 = AddCaptionedField(*addGrid, "分组：", CBGroup, 1, 0, 2);
  addGrid->addWidget(btnAdd, 2, 1);
  addGrid->addWidget(btnCancel, 2, 2);
  PageControl1->addTab(add, "添加好友");

  auto *search = new QWidget(PageControl1);
  search->setObjectName("TabSheet2");
  edtName2 = new QLineEdit(search);
  edtEmail = new QLineEdit(search);
  CBProv = new QComboBox(search);
  CBCity = new QComboBox(search);
  SEMinAge = new QSpinBox(search);
  SEMinAge->setRange(0, 250);
  SEMinAge->setValue(0);
  SEMaxAge = new QSpinBox(search);
  SEMaxAge->setRange(0, 250);
  SEMaxAge->setValue(100);
  CBSex = new QComboBox(search);
  CBSex->addItems({"男", "女", "不限"});
  CBSex->setCurrentIndex(2);
  CBOnline = new QCheckBox("在线", search);
  CBOnline->setChecked(true);
  CBVideo = new QCheckBox("有摄像头", search);
  btnSearch = new QPushButton("高级查找", search);
  auto *searchGrid = new QGridLayout(search);
  QLabel *label3 = AddCaptionedField(*searchGrid, "昵称：", edtName2, 0, 0, 2);
  QLabel *label4 = AddCaptionedField(*searchGrid, "电子邮件：", edtEmail, 1, 0, 2);
  QLabel *label5 = AddCaptionedField(*searchGrid, "省份：", CBProv, 2, 0, 2);
  QLabel *label6 = AddCaptionedField(*searchGrid, "城市：", CBCity, 3, 0, 2);
  QLabel *label7 = AddCaptionedField(*searchGrid, "年龄：", SEMinAge, 4);
  searchGrid->addWidget(SEMaxAge, 4, 2);
  QLabel *label8 = AddCaptionedField(*searchGrid, "性别：", CBSex, 5, 0, 2);
  searchGrid->addWidget(CBOnline, 6, 1);
  searchGrid->addWidget(CBVideo, 6, 2);
  searchGrid->addWidget(btnSearch, 7, 2);
  PageControl1->addTab(search, "高级查找");

  auto *list = new QWidget(PageControl1);
  list->setObjectName("TabSheet3");
  ListView1 = new QTreeWidget(list);
  ListView1->setObjectName("ListView1");
  ListView1->setRootIsDecorated(false);
  ListView1->setColumnCount(6);
  QStringList headers;
  for (const Column &c : kColumns) {
    headers << c.caption;
  }
  ListView1->setHeaderLabels(headers);
  for (int i = 0; i < 6; ++i) {
    ListView1->setColumnWidth(i, kColumns[i].width);
  }
  ListView1->header()->setSectionsClickable(true);
  btnSeeOnline = new QPushButton("看谁在线", list);
  btnPrior = new QPushButton("上页", list);
  btnNext = new QPushButton("下页", list);
  btnAddFriend = new QPushButton("加为好友", list);
  btnDetails = new QPushButton("详细资料", list);
  btnBack = new QPushButton("上一步", list);
  btnClose = new QPushButton("关闭", list);
  auto *listButtons = new QHBoxLayout;
  for (QPushButton *b :
       {btnSeeOnline, btnPrior, btnNext, btnAddFriend, btnDetails, btnBack, btnClose}) {
    listButtons->addWidget(b);
  }
  auto *listLayout = new QVBoxLayout(list);
  listLayout->addWidget(ListView1);
  listLayout->addLayout(listButtons);
  PageControl1->addTab(list, "用户列表");

  auto *top = new QVBoxLayout(this);
  top->addWidget(PageControl1);
  resize(560, 360);

  if (env_.Find.User != nullptr) {
    FillGroups(CBGroup, env_.Find.User->GroupList);
  }
  FillProvinces(CBProv, env_.AppDir);
  FillCities(S(CBProv->currentText()), CBCity, env_.AppDir);
  UpdatePageButtons();

  auto *translator = new TMultilanguage(this);
  translator->AddComponent("PageControl1", ComponentFamily::PageControl, PageControl1);
  translator->AddComponent("Label1", ComponentFamily::Label, label1);
  translator->AddComponent("Label2", ComponentFamily::Label, label2);
  translator->AddComponent("btnAdd", ComponentFamily::Button, btnAdd);
  translator->AddComponent("btnCancel", ComponentFamily::Button, btnCancel);
  translator->AddComponent("Label3", ComponentFamily::Label, label3);
  translator->AddComponent("Label4", ComponentFamily::Label, label4);
  translator->AddComponent("Label5", ComponentFamily::Label, label5);
  translator->AddComponent("Label6", ComponentFamily::Label, label6);
  translator->AddComponent("Label7", ComponentFamily::Label, label7);
  translator->AddComponent("Label8", ComponentFamily::Label, label8);
  translator->AddComponent("CBOnline", ComponentFamily::CheckBox, CBOnline);
  translator->AddComponent("CBVideo", ComponentFamily::CheckBox, CBVideo);
  translator->AddComponent("btnSearch", ComponentFamily::Button, btnSearch);
  translator->AddComponent("btnSeeOnline", ComponentFamily::Button, btnSeeOnline);
  translator->AddComponent("btnPrior", ComponentFamily::Button, btnPrior);
  translator->AddComponent("btnNext", ComponentFamily::Button, btnNext);
  translator->AddComponent("btnAddFriend", ComponentFamily::Button, btnAddFriend);
  translator->AddComponent("btnDetails", ComponentFamily::Button, btnDetails);
  translator->AddComponent("btnBack", ComponentFamily::Button, btnBack);
  translator->AddComponent("btnClose", ComponentFamily::Button, btnClose);
  translator->SetActive(true);

  connect(btnAdd, &QPushButton::clicked, this, [this] { btnAddClick(); });
  connect(btnCancel, &QPushButton::clicked, this, &QWidget::close);
  connect(btnSearch, &QPushButton::clicked, this, [this] { btnSearchClick(); });
  connect(btnSeeOnline, &QPushButton::clicked, this, [this] { btnSeeOnlineClick(); });
  connect(btnPrior, &QPushButton::clicked, this, [this] {
    controller_.PriorPage();
    UpdatePageButtons();
    ShowPage();
  });
  connect(btnNext, &QPushButton::clicked, this, [this] {
    controller_.NextPage();
    UpdatePageButtons();
    ShowPage();
  });
  connect(btnAddFriend, &QPushButton::clicked, this, [this] { btnAddFriendClick(); });
  connect(btnDetails, &QPushButton::clicked, this, [this] { btnDetailsClick(); });
  connect(btnBack, &QPushButton::clicked, this, [this] { PageControl1->setCurrentIndex(1); });
  connect(btnClose, &QPushButton::clicked, this, &QWidget::close);
  connect(CBProv, &QComboBox::activated, this,
          [this](int) { FillCities(S(CBProv->currentText()), CBCity, env_.AppDir); });
  connect(ListView1->header(), &QHeaderView::sectionClicked, this,
          [this](int column) { HeaderClick(column); });
}

void TfrmFind::ShowTab(int page) {
  PageControl1->setCurrentIndex(page == 1 ? 1 : 0);
}

void TfrmFind::ShowResults(int pageSize, const std::vector<TFindUsersRow> &rows) {
  controller_.ResultsArrived(pageSize, rows);
  UpdatePageButtons();
  ShowPage();
}

void TfrmFind::Fill(const std::vector<TFindListItem> &items) {
  ListView1->clear();
  for (const TFindListItem &item : items) {
    QStringList texts{Q(item.Caption)};
    for (const std::string &s : item.SubItems) {
      texts << Q(s);
    }
    ListView1->addTopLevelItem(new QTreeWidgetItem(texts));
  }
}

void TfrmFind::ShowPage() {
  Fill(controller_.CurrentItems());
}

std::vector<TFindListItem> TfrmFind::ShownItems() const {
  std::vector<TFindListItem> items;
  for (int i = 0; i < ListView1->topLevelItemCount(); ++i) {
    const QTreeWidgetItem *row = ListView1->topLevelItem(i);
    TFindListItem item{S(row->text(0)), {}};
    for (int c = 1; c < ListView1->columnCount(); ++c) {
      item.SubItems.push_back(S(row->text(c)));
    }
    items.push_back(std::move(item));
  }
  return items;
}

void TfrmFind::UpdatePageButtons() {
  const TPageButtons b = PageButtonsOf(controller_.Page);
  btnSeeOnline->setEnabled(b.SeeOnline);
  btnPrior->setEnabled(b.Prior);
  btnNext->setEnabled(b.Next);
}

void TfrmFind::HeaderClick(int column) {
  std::vector<TFindListItem> items = ShownItems();
  if (items.empty()) {
    return;
  }
  std::vector<std::string> headers;
  QTreeWidgetItem *header = ListView1->headerItem();
  for (int c = 0; c < ListView1->columnCount(); ++c) {
    headers.push_back(S(header->text(c)));
  }
  SortFindColumn(headers, items, column);
  for (int c = 0; c < ListView1->columnCount(); ++c) {
    header->setText(c, Q(headers[static_cast<std::size_t>(c)]));
  }
  Fill(items);
}

void TfrmFind::btnAddClick() {
  controller_.AddByName(S(edtName->text()), S(CBGroup->currentText()));
  close();
}

void TfrmFind::btnSearchClick() {
  TFindSearchInput in;
  in.Nickname = S(edtName2->text());
  in.Email = S(edtEmail->text());
  in.Province = S(CBProv->currentText());
  in.City = S(CBCity->currentText());
  in.MinAge = SEMinAge->value();
  in.MaxAge = SEMaxAge->value();
  in.Sex = S(CBSex->currentText());
  in.OnlineOnly = CBOnline->isChecked();
  in.CameraOnly = CBVideo->isChecked();
  if (env_.Find.SearchRight && env_.Find.SearchRight() > 0) {
    PageControl1->setCurrentIndex(2);
  }
  controller_.Search(BuildFindRequest(in));
}

void TfrmFind::btnSeeOnlineClick() {
  controller_.Search(SeeWhoIsOnlineRequest());
}

std::string TfrmFind::SelectedLoginName() const {
  const QTreeWidgetItem *item = ListView1->currentItem();
  return item != nullptr && item->isSelected() ? S(item->text(0)) : std::string();
}

void TfrmFind::btnAddFriendClick() {
  controller_.AddSelected(SelectedLoginName());
}

void TfrmFind::btnDetailsClick() {
  controller_.Details(SelectedLoginName());
}

TQtFindWindow::~TQtFindWindow() {
  delete form_.data();
}

void TQtFindWindow::Show(int page) {
  if (!form_) {
    form_ = new TfrmFind(env_);
  }
  form_->ShowTab(page);
  form_->show();
  form_->raise();
}

void TQtFindWindow::ShowResults(int pageSize, const std::vector<TFindUsersRow> &rows) {
  if (form_) {
    form_->ShowResults(pageSize, rows);
  }
}

} // namespace zarvelin
