// The panels of the chat window: the peer's and the user's information,
// the member list, the visitor's page, the typing hint and the background.
//
// Thread: UI thread.
#include "client/chat/chat_form.h"

#include "client/chat/chat_form_parts.h"
#include "client/chat/chat_input_edit.h"
#include "client/chat/chat_view.h"
#include "client/session/client_ini.h"
#include "client/session/safe_names.h"
#include "client/session/session_model.h"
#include "shared/base/lang_strings.h"

#include <QDebug>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextLayout>
#include <QToolBar>
#include <QToolButton>

#include <exception>

namespace zarvelin {

using namespace chat_form;

// ---- panels ----

QString TChatingForm::Wrap(const std::string &text, const QLabel *label, int inset) const {
  // What the hidden memo did: lines that fit the label's width less the
  // inset, broken at word boundaries where there are any.
  QString s = Q(text);
  // A label not laid out yet may be no wider than the inset; the text then comes back unwrapped.
  const int width = label->width() - inset;
  if (width <= 0 || s.isEmpty()) {
    return s;
  }
  QStringList lines;
  for (const QString &paragraph : s.split(QLatin1Char('\n'))) {
    // Each paragraph is laid out by itself in the label's font, so line breaks already in the text
    // are kept and the measured widths match what the label draws.
    QTextLayout layout(paragraph, label->font());
    QTextOption option;
    // Words are kept whole where possible, but a long mail or page address without spaces is still
    // cut to fit.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
      // The width decides how many characters the line takes, so it must be set before textStart
      // and textLength are read and before the next line is created.
      line.setLineWidth(width);
      // Trimming drops the space at which a line was broken.
      lines << paragraph.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
  }
  return lines.join(QLatin1Char('\n'));
}

QPixmap TChatingForm::DefaultUserPicture() const {
  QPixmap pixmap;
  if (pixmap.load(QString::fromStdString(
          (services_.Globals->Folders.UserPicture / "zarvelin.bmp").string()))) {
    return pixmap;
  }
  // The skin's default picture, drawn by us when the folder has none.
  QPixmap drawn(96, 96);
  drawn.fill(QColor(0xE8, 0xF1, 0xF8));
  QPainter p(&drawn);
  // The 80-pixel figure is centered on the 96-pixel square: 8 + 80 + 8.
  p.drawPixmap(8, 8, DrawGlyph(Glyph::Person, 80));
  return drawn;
}

QString TChatingForm::UserPictureFile(const std::string &pictureName) const {
  // The picture name comes from the server: only a plain name may choose a
  // file, inside the UserPicture folder.
  const std::string name = QString::fromStdString(pictureName).trimmed().toStdString();
  // A refused name and a missing file both give an empty string; the callers pass
  // DefaultUserPicture along for that case.
  if (!IsSafePictureName(name)) {
    return {};
  }
  // The name comes without its extension: "cat" chooses cat.bmp.
  const auto file = services_.Globals->Folders.UserPicture / (name + ".bmp");
  return QFile::exists(QString::fromStdString(file.string()))
             ? QString::fromStdString(file.string())
             : QString();
}

void TChatingForm::ApplySendKeyMode(std::int32_t mode) {
  // These are the actions that carry the keys, not the "CtrlEnter2" and "Enter2" entries of the
  // send button's menu. They must be in actions_ before the first call, because value() gives null
  // for an unknown name.
  QAction *ctrlEnter = actions_.value("CtrlEnter1");
  QAction *enter = actions_.value("Enter1");
  QAction *altS = actions_.value("AltS1");
  switch (mode) {
  case kSendByEnter:
    ctrlEnter->setEnabled(false);
    enter->setShortcut(QKeySequence(Qt::Key_Return));
    enter->setEnabled(true);
    break;
  // Return may still be set as the shortcut from an earlier mode, but a disabled action does not
  // answer to it.
  case kSendByAltS:
    ctrlEnter->setEnabled(false);
    enter->setEnabled(false);
    break;
  // Ctrl+Enter is also the fallback for a stored number that matches no mode.
  default:
    ctrlEnter->setEnabled(true);
    enter->setEnabled(false);
    enter->setShortcut(QKeySequence());
    break;
  }
  altS->setEnabled(true); // Alt+S always sends
}

void TChatingForm::RefreshInfo() {
  // Caught separately from the panels' own errors, so a failed read of the settings still lets
  // RefreshPanels run.
  try {
    ApplySendKeyMode(ReadSendKeyMode(services_.Globals->Folders.Program, LoginName()));
  } catch (const std::exception &e) {
    qDebug() << "reading the send key failed:" << e.what();
  }
  RefreshPanels();
}

void TChatingForm::RefreshPanels() {
  try {
    // Done before the check below, so a visitor's chat gets its buttons and menus set even when
    // the information panels are off. It also has to precede FillVisitorPanels, which may replace
    // the "YouDianLabel" text set there.
    if (IsWebChat()) {
      FillVisitorMode();
    }
    if (!showInfoPanels_) {
      return;
    }
    ptopPanel_->show();
    panelVideo_->hide();
    FillMePanel();
    // In relay mode the member list holds the picked receivers; filling it here would replace
    // them.
    if (!RelayMode()) {
      // The count includes the user, so 2 means a single peer. Any other count shows the member
      // list.
      if (Members().Count != 2) {
        FillMemberList();
      } else if (IsWebChat()) {
        FillVisitorPanels();
      } else {
        FillContactPanels();
      }
    }
    // The three panels are placed by hand, not by a layout, so their geometry is set again after
    // each filling.
    PTOPPanelResize();
    mePicture_->update();
    youPicturePanel_->update();
  } catch (const std::exception &e) {
    qDebug() << "refreshing a chat window's panels failed:" << e.what();
  }
}

// Runs at every refresh of a visitor's chat, so each step has to give the same result when
// repeated.
void TChatingForm::FillVisitorMode() {
  infoLabels_.value("YouDianLabel")->setText(Q(LangStringOr("ipdizhi", "IP  ：")));
  btnAdd_->setIcon(QIcon(handOverPicture_));
  toolBar4_->hide();
  imgArrow_->hide();
  bitBtn12_->setVisible(false);
  toolButton2_->setVisible(false);
  historyButton_->hide();
  label6_->hide();
  // "关闭窗口" moves to the left edge.
  sendRow_->removeWidget(closeButton_);
  sendRow_->insertWidget(0, closeButton_);
  // The position is looked up after the move, because moving the button shifts the other widgets
  // in the row.
  sendRow_->setStretch(sendRow_->indexOf(label6_), 1);
  actions_.value("N16")->setVisible(false);
  operateMenu_->menuAction()->setEnabled(false);
  // Each name must already be registered: the looked-up pointer is used without a check.
  for (const char *name : {"N25", "N26", "N27", "N28", "N29", "N30", "N8", "N15", "N17"}) {
    actions_.value(name)->setEnabled(false);
  }
  infoLabels_.value("Label11")->show();
}

void TChatingForm::FillMePanel() {
  const TClientUser &me = *services_.User;
  // Tag 1 selects the page with the details, any other value the page with the picture. Only the
  // chosen page is filled, which is why SetMePanelTag refreshes.
  meStack_->setCurrentIndex(mePanelTag_ == 1 ? 1 : 0);
  if (mePanelTag_ == 1) {
    infoLabels_.value("MeClickNameLabel")->setText(Q(me.Nickname));
    infoLabels_.value("Label10")->setText(Q(RegionText(me.Province, me.City)));
    infoLabels_.value("MejiBieLabel")->setText(Q(me.Telephone));
    infoLabels_.value("Label7")->setText(Q(me.Mobile));
    QLabel *mail = infoLabels_.value("Label8");
    mail->setText(Wrap(me.Email, mail, 2));
    infoLabels_.value("Label9")->setText(Q(DateText(me.RegistTime)));
  } else {
    mePicture_->SetPictureFile(UserPictureFile(me.Picture), DefaultUserPicture());
  }
}

void TChatingForm::FillMemberList() {
  int height = services_.ContactNodeHeight ? services_.ContactNodeHeight()
                                           : ReadIconSize(services_.Globals->Folders.Program);
  // Keeps rows usable whatever the setting says: 8 becomes 16 and 100 becomes 64. The relay list
  // in ToolButton5Click uses its own rule, 20 or 28.
  height = std::clamp(height, 16, 64);
  // The rows and the nodes are cleared and filled together, so row i belongs to memberNodes_[i].
  memberList_->clear();
  memberNodes_.clear();
  roomListPanel_->show();
  roomListPanel_->raise();
  // The list covers the same area as the peer's panel, and the title line names a single peer, so
  // both are hidden.
  youPanel_->hide();
  ptopLabel_->hide();
  ptopImage_->hide();
  for (std::int32_t id : Members().Ids()) {
    if (id == OwnId()) {
      continue;
    }
    auto contact = FindContact(services_.User->UserList, id);
    if (!contact) {
      continue; // members that are not contacts are not listed
    }
    TChatMemberNode node{*contact,
                         services_.ContactImageIndex ? services_.ContactImageIndex(*contact) : 0};
    // Giving the list as the parent adds the item to it.
    auto *item = new QListWidgetItem(Q(contact->NickName), memberList_);
    // MemberListDoubleClick reads the user id back from this role.
    item->setData(Qt::UserRole, contact->UserId);
    item->setSizeHint(QSize(0, height));
    if (services_.ContactImage) {
      item->setIcon(QIcon(services_.ContactImage(node.ImageIndex)));
    }
    memberNodes_.push_back(std::move(node));
  }
}

void TChatingForm::FillVisitorPanels() {
  ptopLabel_->show();
  ptopImage_->show();
  roomListPanel_->hide();
  youPanel_->show();
  youPanel_->raise();
  const std::optional<std::int32_t> visitorId = OtherMember(Members(), OwnId());
  // With no other member found there is no id to show; the panel is up, but its texts stay as they
  // were.
  if (!visitorId) {
    return;
  }
  ptopLabel_->setText(Q(LangStringOr("kehu", "客户")) + QLatin1Char(' ') +
                      QString::number(*visitorId));
  std::optional<TChatVisitor> visitor;
  if (services_.FindVisitor) {
    visitor = services_.FindVisitor(*visitorId);
  }
  youStack_->setCurrentIndex(youPanelTag_ == 1 ? 1 : 0);
  if (youPanelTag_ == 1 && visitor) {
    // The name in the record wins over the display name unless it is empty or only spaces.
    const std::string annotated = QString::fromStdString(visitor->Record.Name).trimmed().isEmpty()
                                      ? visitor->DisplayName
                                      : visitor->Record.Name;
    // The labels from here on are shared with FillContactPanels, which puts other facts into them:
    // "Label11" holds the number of visits here and the mobile number there. Caption and value
    // therefore have to be set together in both methods.
    infoLabels_.value("nicknamelabel")->setText(Q(annotated));
    infoLabels_.value("AddressLabel")->setText(Q(LangStringOr("fangwenwangye", "访问网页:")));
    QLabel *page = infoLabels_.value("YoujibeiLabel");
    page->setStyleSheet(QStringLiteral("color: blue;"));
    page->setCursor(Qt::PointingHandCursor);
    // The address is the visitor's: the tool tip shows it as text, and a
    // click opens what the property keeps (http and https only).
    page->setProperty(kPageUrlProperty, Q(visitor->Record.PageUrl));
    page->setToolTip(PlainToolTip(Q(visitor->Record.PageUrl)));
    // Wrapping may put line breaks into the address, so the label's text cannot serve as the link;
    // the property above holds it whole.
    page->setText(Wrap(visitor->Record.PageUrl, page, 10));
    infoLabels_.value("YouDianLabel")->setText(Q(LangStringOr("shangcishijian", "上次时间:")));
    infoLabels_.value("YouPJia")->setText(Q(DateText(visitor->Record.LastVisit)));
    infoLabels_.value("Label1")->setText(Q(LangStringOr("fangwencishu", "访问次数:")));
    infoLabels_.value("Label11")->setText(QString::number(visitor->Record.Visits));
    infoLabels_.value("Label2")->setText(Q(LangStringOr("laizi", "来自:")));
    infoLabels_.value("Label12")->setText(Q(visitor->Country + "\n" + visitor->Area));
    infoLabels_.value("YouZcelabel")->setText(QStringLiteral("IP:"));
    infoLabels_.value("Label13")->setText(Q(visitor->Record.Ip));
    infoLabels_.value("YouSexLabel")->setVisible(true);
  }
  // No file name is given for a visitor, only the default picture.
  youPicturePanel_->SetPictureFile(QString(), DefaultUserPicture());
}

void TChatingForm::FillContactPanels() {
  // Looked up before anything is touched, so a missing peer changes nothing in the window.
  const std::optional<TUserItem> peer = ContactPeer(Members(), OwnId(), services_.User->UserList);
  if (!peer) {
    return; // a peer that is not a contact leaves the panel as it was
  }
  roomListPanel_->hide();
  youPanel_->show();
  youPanel_->raise();
  // Wrapped to the label's present width; a later change of width does not wrap it again until the
  // next refresh.
  ptopLabel_->setText(Wrap(PeerTitleLine(*peer), ptopLabel_, 2));
  ptopLabel_->show();
  ptopImage_->show();
  image7_->setVisible(peer->HasVideo);
  youStack_->setCurrentIndex(youPanelTag_ == 1 ? 1 : 0);
  if (youPanelTag_ == 1) {
    infoLabels_.value("YouSexLabel")->setVisible(false);
    infoLabels_.value("nicknamelabel")->setText(Q(peer->NickName));
    infoLabels_.value("YouDianLabel")->setText(Q(LangStringOr("dianhua", kPhoneCaption)));
    infoLabels_.value("YouPJia")->setText(Q(peer->Telephone));
    infoLabels_.value("Label1")->setText(Q(LangStringOr("shouji", kMobileCaption)));
    infoLabels_.value("Label11")->setText(Q(peer->Mobile));
    infoLabels_.value("Label2")->setText(Q(LangStringOr("youxiang", kMailCaption)));
    QLabel *mail = infoLabels_.value("Label12");
    mail->setText(Wrap(peer->Email, mail, 2));
    infoLabels_.value("YouZcelabel")->setText(Q(LangStringOr("zhuce", kRegisteredCaption)));
    infoLabels_.value("Label13")->setText(Q(DateText(peer->RegisterTime)));
    infoLabels_.value("AddressLabel")->setText(Q(LangStringOr("diqu", kRegionCaption)));
    QLabel *region = infoLabels_.value("YoujibeiLabel");
    // The same label may have served as a visitor's page link. Its color, cursor, tool tip and
    // stored address are all reset, so a region name neither looks like a link nor keeps an
    // address.
    region->setStyleSheet(QString());
    region->unsetCursor();
    region->setToolTip(QString());
    region->setProperty(kPageUrlProperty, QString());
    region->setText(Q(RegionText(peer->Province, peer->City)));
  } else {
    youPicturePanel_->SetPictureFile(UserPictureFile(peer->Picture), DefaultUserPicture());
  }
}

void TChatingForm::PTOPPanelResize() {
  // MePanel takes the lower half (rounded down); the peer's panel and the
  // member list the rest at the top.
  const int w = ptopPanel_->width();
  const int h = ptopPanel_->height();
  // A height of 301 gives MePanel 150 and leaves 151 for the top, so the parts meet without a gap.
  // The peer's panel and the member list get the same rectangle; which one is seen depends on
  // show, hide and raise in the filling methods.
  const int meHeight = h / 2;
  mePanel_->setGeometry(0, h - meHeight, w, meHeight);
  youPanel_->setGeometry(0, 0, w, h - meHeight);
  roomListPanel_->setGeometry(0, 0, w, h - meHeight);
}

void TChatingForm::SetYouPanelTag(int tag) {
  // The page switched to may hold old texts, since only the page on view gets filled; RefreshInfo
  // fills it now.
  youPanelTag_ = tag;
  RefreshInfo();
}

void TChatingForm::SetMePanelTag(int tag) {
  mePanelTag_ = tag;
  RefreshInfo();
}

void TChatingForm::ImgArrowClick() {
  // 0 means that the side panel is showing, 1 that it is hidden. The tag is changed before
  // ShowArrowPicture is called.
  if (arrowTag_ == 0) {
    panel5_->hide();
    bevel1_->hide();
    arrowTag_ = 1;
  } else {
    panel5_->show();
    bevel1_->show();
    arrowTag_ = 0;
  }
  ShowArrowPicture();
}

void TChatingForm::ShowTypingHint(bool typing) {
  // This neutral text stays when nobody is typing, and also when no other member is a contact.
  QString text = Q(LangStringOr("tishixiaoxi", "提示消息:"));
  if (typing) {
    for (std::int32_t id : Members().Ids()) {
      if (id == OwnId()) {
        continue;
      }
      // The first other member found in the contact list gives the name; the search stops there.
      if (auto contact = FindContact(services_.User->UserList, id)) {
        text = (Q(contact->NickName) + QStringLiteral("  ") +
                Q(LangStringOr("zhengzaishuru", "正在输入消息")))
                   .left(kTypingHintMaxChars);
        break;
      }
    }
  }
  label6_->setText(text);
  // Noted for both kinds of text; InPutTimerTimer measures the hint's age from here.
  typingHintTime_ = NowMs();
}

void TChatingForm::MsgContentDocumentComplete() {
  // The style is put on the document itself, so it has to wait until the document is there.
  ApplyBackground();
  // From now on the remote-desktop bar keeps its place right of the big
  // buttons.
  timer1_ = timers_->Start(kTimer1Interval, true, [this] { Timer1Timer(); });
}

void TChatingForm::ApplyBackground() {
  ApplyChatBodyStyle(msgContent_->Document(),
                     Q(ReadBackgroundImage(services_.Globals->Folders.Program, LoginName())));
}

void TChatingForm::SetBackground(const std::string &file) {
  // Stored first, because ApplyBackground takes the file name from the settings and not from the
  // caller.
  WriteBackgroundImage(services_.Globals->Folders.Program, LoginName(), file);
  ApplyBackground();
}

void TChatingForm::Timer1Timer() {
  toolBar4_->move(toolBar5_->width(), 0);
}

void TChatingForm::InPutTimerTimer() {
  const std::int64_t diff = NowMs() - typingHintTime_;
  // A negative age means the clock was set back; without that test the hint would stay until the
  // clock had caught up. ShowTypingHint renews the time, so the next reset is a full interval
  // away.
  if (diff > kInputTimerInterval || diff < 0) {
    ShowTypingHint(false);
  }
}

void TChatingForm::MemberListDoubleClick(QListWidgetItem *item) {
  // The id is the one stored with the row, so this works for the chat's members and for picked
  // receivers alike.
  if (item != nullptr && services_.ShowUserInfo) {
    services_.ShowUserInfo(item->data(Qt::UserRole).toInt(), 0);
  }
}

} // namespace zarvelin
