/*
 * Builds a widget tree with Chinese design texts in the constructor of one struct, then registers
 * its parts with a TMultilanguage under fixed names. Those names, together with the object names
 * set on the form, menus, actions and tab pages, make up the sections and keys that tests write
 * into language files and expect in generated ones. Renaming or reordering something here
 * therefore changes expected texts elsewhere. The raw pointers are shortcuts for the tests; the
 * widgets belong to the Qt tree under the form.
 */
#pragma once
// A demo form with one component of each translatable family, registered in
// design order. Its section "LanguageDemoForm" ships in the language files.
#include "client/translation/multilanguage.h"
#include "client/translation/radio_group_box.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolBox>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWidget>
#include <memory>

namespace zarvelin::testing {

// Destroying the struct deletes the form and with it the widgets, so the pointers are valid only
// while the DemoForm lives.
struct DemoForm {
  std::unique_ptr<QWidget> form = std::make_unique<QWidget>();
  QToolBox *buttonsBar;
  QPushButton *barItem0;
  QPushButton *barItem1;
  QMenuBar *mainMenu;
  QMenu *fileMenu;
  QAction *openItem;
  QMenu *recentMenu;
  QAction *recentItem;
  QMenu *helpMenu;
  QMenu *popupMenu;
  QAction *copyItem;
  QLabel *label;
  // This label is what gets registered as LabeledEdit1. The edit field is tied to it as its buddy
  // and is not registered itself.
  QLabel *editLabel;
  QLineEdit *edit;
  QLabel *panel;
  QPushButton *button;
  QLabel *image;
  QToolButton *speedButton;
  QComboBox *comboBox;
  QListWidget *listBox;
  QToolButton *toolButton;
  QCheckBox *checkBox;
  QRadioButton *radioButton;
  QGroupBox *groupBox;
  RadioGroupBox *radioGroup;
  QAction *action;
  QTabWidget *pageControl;
  QTableWidget *dbGrid;
  QTreeWidget *listView;
  QStatusBar *statusBar;
  // Keys count the two panels from 0, so this one is StatusBar1.Panels[0] and the permanent one is
  // Panels[1].
  QLabel *statusPanel0;
  QLabel *statusPanel1;
  QWidget *frame;
  QLabel *frameLabel;
  QPushButton *frameButton;
  QTreeWidget *frameList;
  TMultilanguage *translator;

  DemoForm() {
    QWidget *f = form.get();
    // The object name is the section name looked up in the language file, so it must match
    // [LanguageDemoForm].
    f->setObjectName("LanguageDemoForm");
    f->setWindowTitle("语言演示");
    auto *layout = new QVBoxLayout(f);
    // Returns a plain QWidget pointer, hence the static_cast at the calls. Each cast names the
    // type just created in the same expression.
    auto add = [&](QWidget *w) {
      layout->addWidget(w);
      return w;
    };

    buttonsBar = new QToolBox(f);
    // Made without a parent because addItem hands the page to the tool box. The buttons need no
    // object names: keys count them in order, so barItem1 is SkinButtonsBar1Sections0Items1.
    auto *section = new QWidget;
    barItem0 = new QPushButton("打开", section);
    barItem1 = new QPushButton("关闭", section);
    buttonsBar->addItem(section, "常用");
    add(buttonsBar);

    mainMenu = new QMenuBar(f);
    layout->setMenuBar(mainMenu);
    fileMenu = mainMenu->addMenu("文件(&F)");
    // Menu texts are keyed by the object name of the menu or action, as in FileMenu.Caption; the
    // registered name MainMenu1 appears in no key.
    fileMenu->setObjectName("FileMenu");
    openItem = fileMenu->addAction("打开");
    openItem->setObjectName("OpenItem");
    // The separator gets no key: the generated section goes straight from OpenItem to RecentMenu.
    fileMenu->addSeparator();
    // A menu inside a menu, so that translating must go down more than one level to reach
    // Recent1Item.
    recentMenu = fileMenu->addMenu("最近");
    recentMenu->setObjectName("RecentMenu");
    recentItem = recentMenu->addAction("第一项");
    recentItem->setObjectName("Recent1Item");
    helpMenu = mainMenu->addMenu("帮助");
    helpMenu->setObjectName("HelpMenu");

    popupMenu = new QMenu(f);
    copyItem = popupMenu->addAction("复制");
    copyItem->setObjectName("CopyItem");

    label = static_cast<QLabel *>(add(new QLabel("用户名", f)));
    label->setToolTip("登录名");
    editLabel = static_cast<QLabel *>(add(new QLabel("密码", f)));
    edit = static_cast<QLineEdit *>(add(new QLineEdit(f)));
    editLabel->setBuddy(edit);
    panel = static_cast<QLabel *>(add(new QLabel("面板", f)));
    button = static_cast<QPushButton *>(add(new QPushButton("确定", f)));
    image = static_cast<QLabel *>(add(new QLabel(f)));
    // For the image and the combo box the object name is itself a text: the Name key replaces it,
    // so Image1.Name=Picture1 renames this label.
    image->setObjectName("Image1");
    speedButton = static_cast<QToolButton *>(add(new QToolButton(f)));
    speedButton->setText("快速");
    comboBox = static_cast<QComboBox *>(add(new QComboBox(f)));
    comboBox->setObjectName("ComboBox1");
    comboBox->addItems({"红", "绿"});
    listBox = static_cast<QListWidget *>(add(new QListWidget(f)));
    listBox->addItems({"一", "二"});
    toolButton = static_cast<QToolButton *>(add(new QToolButton(f)));
    toolButton->setText("工具");
    checkBox = static_cast<QCheckBox *>(add(new QCheckBox("记住密码", f)));
    radioButton = static_cast<QRadioButton *>(add(new QRadioButton("单选", f)));
    groupBox = static_cast<QGroupBox *>(add(new QGroupBox("分组", f)));
    radioGroup = static_cast<RadioGroupBox *>(add(new RadioGroupBox(f)));
    radioGroup->setTitle("状态");
    radioGroup->SetItems({"联机", "离开"});
    action = new QAction("发送", f);
    pageControl = static_cast<QTabWidget *>(add(new QTabWidget(f)));
    auto *page1 = new QWidget;
    // Tabs are keyed by the object name of their page, as in TabSheet1.Caption, and not by
    // PageControl1.
    page1->setObjectName("TabSheet1");
    auto *page2 = new QWidget;
    page2->setObjectName("TabSheet2");
    pageControl->addTab(page1, "常规");
    pageControl->addTab(page2, "高级");
    // No rows are needed, since the keys of a grid cover just its column titles.
    dbGrid = static_cast<QTableWidget *>(add(new QTableWidget(0, 2, f)));
    dbGrid->setHorizontalHeaderLabels({"名称", "时间"});
    listView = static_cast<QTreeWidget *>(add(new QTreeWidget(f)));
    listView->setHeaderLabels({"文件", "大小"});
    statusBar = static_cast<QStatusBar *>(add(new QStatusBar(f)));
    // The status bar takes ownership of both labels when they are added below.
    statusPanel0 = new QLabel("就绪");
    statusPanel1 = new QLabel("在线");
    statusBar->addWidget(statusPanel0);
    statusBar->addPermanentWidget(statusPanel1);
    frame = add(new QWidget(f));
    auto *frameLayout = new QVBoxLayout(frame);
    frameLabel = new QLabel("框架标签", frame);
    frameButton = new QPushButton("框架按钮", frame);
    frameList = new QTreeWidget(frame);
    frameList->setHeaderLabels({"列"});
    frameLayout->addWidget(frameLabel);
    frameLayout->addWidget(frameButton);
    frameLayout->addWidget(frameList);

    translator = new TMultilanguage(f);
    using F = ComponentFamily;
    // The order of these calls is the order of the lines in a generated section, which a test
    // compares as one whole string. The components must exist by now because their pointers are
    // passed on.
    translator->AddComponent("SkinButtonsBar1", F::ButtonsBar, buttonsBar);
    translator->AddComponent("MainMenu1", F::MainMenu, mainMenu);
    translator->AddComponent("PopupMenu1", F::PopupMenu, popupMenu);
    translator->AddComponent("Label1", F::Label, label);
    translator->AddComponent("LabeledEdit1", F::LabeledEdit, editLabel);
    translator->AddComponent("Panel1", F::Panel, panel);
    translator->AddComponent("Button1", F::Button, button);
    translator->AddComponent("Image1", F::Image, image);
    translator->AddComponent("SpeedButton1", F::SpeedButton, speedButton);
    translator->AddComponent("ComboBox1", F::ComboBox, comboBox);
    translator->AddComponent("ListBox1", F::ListBox, listBox);
    translator->AddComponent("ToolButton1", F::ToolButton, toolButton);
    translator->AddComponent("CheckBox1", F::CheckBox, checkBox);
    translator->AddComponent("RadioButton1", F::RadioButton, radioButton);
    translator->AddComponent("GroupBox1", F::GroupBox, groupBox);
    translator->AddComponent("RadioGroup1", F::RadioGroup, radioGroup);
    translator->AddComponent("Action1", F::Action, action);
    translator->AddComponent("PageControl1", F::PageControl, pageControl);
    translator->AddComponent("DBGrid1", F::DbGrid, dbGrid);
    translator->AddComponent("ListView1", F::ListView, listView);
    translator->AddComponent("StatusBar1", F::StatusBar, statusBar);
    // Parts of a frame carry its name as a prefix, so the label's key is
    // Frame1.FrameLabel.Caption. The same part names could then occur in another frame without a
    // clash.
    translator->AddFrame("Frame1", frame,
                         {{"FrameLabel", F::Label, frameLabel, {}},
                          {"FrameButton", F::Button, frameButton, {}},
                          {"FrameList", F::ListView, frameList, {}}});
  }
};

} // namespace zarvelin::testing
