// The chat window's tools: inline pictures (insertion, paste, sending after
// a message), dropped files, the screen capture button, the volume
// controls, and the remaining menu items and labels.
//
// Thread: UI thread. Nothing here waits: the pictures go out from timer
// steps, a pasted picture is written on a pool thread.
#include "client/chat/chat_form.h"

#include "client/chat/chat_form_parts.h"
#include "client/chat/chat_input_edit.h"
#include "client/chat/chat_video_panel.h"
#include "client/chat/copy_screen_form.h"
#include "client/chat/gif_writer.h"
#include "client/chat/volume_controls.h"
#include "client/session/branding.h"
#include "client/session/forms/visitor_note_form.h"
#include "client/session/safe_names.h"
#include "client/session/session_model.h"
#include "client/session/system_set.h"
#include "shared/base/record.h"

#include <QAction>
#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QThreadPool>
#include <QUrl>

#include <exception>
#include <system_error>

namespace zarvelin {

using namespace chat_form;

namespace {

constexpr Millis kPictureStepMs = 200;
constexpr Millis kCaptureStepMs = 50;
constexpr const char *kDropManyText = "多人模式下不能进行传文件";
constexpr const char *kDropOfflineText = "对方不在线，不能进行传文件";

std::vector<std::filesystem::path> LocalFiles(const QMimeData *mime) {
  std::vector<std::filesystem::path> files;
  if (mime == nullptr || !mime->hasUrls()) {
    return files;
  }
  for (const QUrl &url : mime->urls()) {
    if (url.isLocalFile()) {
      files.emplace_back(url.toLocalFile().toStdString());
    }
  }
  return files;
}

} // namespace

void TChatingForm::ConnectTools() {
  setAcceptDrops(true);
  connect(inputEdit_, &ChatInputEdit::PastedPicture, this,
          [this](const QImage &picture, const QString &text) { PastePicture(picture, text); });
  connect(inputEdit_, &ChatInputEdit::FilesDropped, this, [this](const QList<QUrl> &urls) {
    std::vector<std::filesystem::path> files;
    for (const QUrl &url : urls) {
      files.emplace_back(url.toLocalFile().toStdString());
    }
    DropFiles(files);
  });

  // The volume sliders of the video panels.
  volumeControls_ = std::make_unique<TChatVolumeControls>(
      *videoPanels_->RxSliderMic(), *videoPanels_->RxSliderSpk(),
      services_.Globals->Folders.Program, services_.Mixer, services_.MixerNotices);

  // The rest of the menus.
  connect(actions_.value("N16"), &QAction::triggered, this, [this] { ShowPeerInfo(0); });
  connect(actions_.value("N17"), &QAction::triggered, this, [this] { OpenReceiveFolder(); });
  connect(actions_.value("N31"), &QAction::triggered, this, [this] { OpenHelpCenter(); });
  connect(actions_.value("N33"), &QAction::triggered, this, [this] { OpenTermsOfUse(); });

  // PopupMenu1: the input's edit actions under the right button.
  popupMenu1_ = new QMenu(this);
  popupMenu1_->setObjectName(QStringLiteral("PopupMenu1"));
  auto item = [this](const char *name, const QString &text, auto fn) {
    QAction *action = popupMenu1_->addAction(text);
    action->setObjectName(QString::fromLatin1(name));
    connect(action, &QAction::triggered, this, fn);
  };
  item("N3", QStringLiteral("复制"), [this] { inputEdit_->copy(); });
  item("N4", QStringLiteral("粘贴"), [this] { inputEdit_->paste(); });
  item("N5", QStringLiteral("剪切"), [this] { inputEdit_->cut(); });
  item("N6", QStringLiteral("全选"), [this] { inputEdit_->selectAll(); });
  item("N7", QStringLiteral("取消"), [] {});
  inputEdit_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(inputEdit_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint &at) { PopupEditMenu(inputEdit_->mapToGlobal(at)); });
}

void TChatingForm::FinishTools() {
  timers_->Stop(pictureTimer_);
  pictureTimer_ = 0;
  picturesWaiting_.clear();
  timers_->Stop(captureTimer_);
  captureTimer_ = 0;
  if (volumeControls_ != nullptr) {
    volumeControls_->CloseMixer();
  }
}

// ---- inline pictures ----

bool TChatingForm::InsertPicture(const QImage &picture, const QString &file) {
  try {
    QString transferId;
    // A picture travels only to a contact of a one-to-one window: a
    // transfer has one receiver, and a visitor has no transfers.
    if (!IsWebChat()) {
      if (const auto peer = OtherMember(Members(), OwnId());
          peer && FindContact(services_.User->UserList, *peer)) {
        transferId = MakePictureTransferId(
            static_cast<std::uint32_t>(OwnId()), static_cast<std::uint32_t>(*peer),
            QFileInfo(file).fileName(), static_cast<std::uint32_t>(NowMs()));
      }
    }
    if (!inputEdit_->InsertPicture(picture, file, transferId)) {
      return false;
    }
    inputEdit_->setFocus();
    return true;
  } catch (const std::exception &e) {
    qDebug() << "inserting a picture failed:" << e.what();
    return false;
  }
}

void TChatingForm::PastePicture(const QImage &picture, const QString &fallbackText) {
  const auto tick = static_cast<std::uint32_t>(NowMs());
  const QString folder = QString::fromStdString(services_.Globals->Folders.Program.string()) +
                         QStringLiteral("/Screens/") + QString::number(OwnId());
  const QString file = folder + QStringLiteral("/SC") + QString::number(tick) + ".gif";
  QPointer<TChatingForm> self(this);
  // The disk write runs off the UI thread; the insertion (or the text)
  // comes back to it.
  QThreadPool::globalInstance()->start([self, picture, folder, file, fallbackText] {
    QString error;
    const bool saved = QDir().mkpath(folder) && WriteGif(picture, file, &error);
    if (!saved) {
      qDebug() << "pasted picture not saved:" << file << error;
    }
    QMetaObject::invokeMethod(
        qApp,
        [self, picture, file, fallbackText, saved] {
          if (self.isNull() || self->IsClosing()) {
            return;
          }
          if (saved) {
            self->InsertPicture(picture, file);
          } else if (!fallbackText.isEmpty()) {
            self->inputEdit_->insertPlainText(fallbackText);
            self->inputEdit_->setFocus();
          }
        },
        Qt::QueuedConnection);
  });
}

void TChatingForm::SendPictures(const std::vector<TPictureSlot> &pictures) {
  if (IsWebChat() || services_.Media == nullptr) {
    return;
  }
  const auto peerId = OtherMember(Members(), OwnId());
  const auto contact =
      peerId ? FindContact(services_.User->UserList, *peerId) : std::optional<TUserItem>{};
  if (!contact) {
    return;
  }
  const TChatPeer peer{contact->UserId, contact->NickName, false};
  const bool large = UseLargeChunks(services_.Globals->WindowsVersionText, contact->WindowsVersion);
  for (const TPictureSlot &slot : pictures) {
    if (slot.Used && slot.Sent) {
      picturesWaiting_.push_back({slot, peer, large});
    }
  }
  if (pictureTimer_ == 0 && !picturesWaiting_.empty()) {
    pictureTimer_ = timers_->Start(kPictureStepMs, true, [this] { PictureStep(); });
  }
}

void TChatingForm::PictureStep() {
  // One picture per step: the first still waiting whose file exists.
  while (!picturesWaiting_.empty()) {
    TWaitingPicture next = std::move(picturesWaiting_.front());
    picturesWaiting_.pop_front();
    std::error_code error;
    if (!std::filesystem::exists(next.Slot.File.toStdString(), error)) {
      continue;
    }
    if (services_.Media != nullptr) {
      services_.Media->SendPicture(*this, next.Peer, next.Slot, next.LargeChunks);
    }
    break;
  }
  if (picturesWaiting_.empty()) {
    timers_->Stop(pictureTimer_);
    pictureTimer_ = 0;
  }
}

// ---- dropped files ----

void TChatingForm::dragEnterEvent(QDragEnterEvent *event) {
  if (!LocalFiles(event->mimeData()).empty()) {
    event->acceptProposedAction();
    return;
  }
  QWidget::dragEnterEvent(event);
}

void TChatingForm::dropEvent(QDropEvent *event) {
  const auto files = LocalFiles(event->mimeData());
  if (files.empty()) {
    QWidget::dropEvent(event);
    return;
  }
  event->acceptProposedAction();
  DropFiles(files);
}

void TChatingForm::DropFiles(const std::vector<std::filesystem::path> &files) {
  if (files.empty()) {
    return;
  }
  BringToFront();
  const std::filesystem::path &last = files.back();
  if (Members().Count > kMinChatMembers) {
    Dialogs().ShowInformation(this, kDropManyText, kPromptCaption);
    return;
  }
  if (!IsPeerOnline(Members(), OwnId(), services_.User->UserList)) {
    Dialogs().ShowInformation(this, kDropOfflineText, kPromptCaption);
    return;
  }
  const auto contact = ContactPeer(Members(), OwnId(), services_.User->UserList);
  if (!contact || services_.Media == nullptr) {
    return;
  }
  const TChatPeer peer{contact->UserId, contact->NickName, false};
  services_.Media->SendFile(
      *this, peer, last,
      UseLargeChunks(services_.Globals->WindowsVersionText, contact->WindowsVersion));
}

// ---- screen capture ----

void TChatingForm::BitBtn12Click() {
  if (!conversation_->CheckMediaStart(TChatMediaKind::ScreenCapture)) {
    return;
  }
  // The window is drawn before the screen is copied; the copy follows a
  // moment later from the event loop.
  repaint();
  timers_->Stop(captureTimer_);
  captureTimer_ = timers_->Start(kCaptureStepMs, false, [this] {
    captureTimer_ = 0;
    OpenScreenCapture();
  });
}

void TChatingForm::OpenScreenCapture() {
  try {
    TCopyScreenSetup setup;
    setup.ProgramFolder = QString::fromStdString(services_.Globals->Folders.Program.string());
    setup.OwnUserId = OwnId();
    setup.TickClock = services_.TickClock;
    QPointer<TChatingForm> self(this);
    setup.InsertPicture = [self](const QImage &picture, const QString &file) {
      if (!self.isNull() && !self->IsClosing()) {
        self->InsertPicture(picture, file);
      }
    };
    setup.ChatForm = this;
    OpenCopyScreen(services_.ScreenGrabber, std::move(setup));
  } catch (const std::exception &e) {
    qDebug() << "screen capture failed:" << e.what();
  }
}

// ---- volume ----

void TChatingForm::InitVolumeControls() {
  if (volumeControls_ != nullptr) {
    volumeControls_->Init();
  }
}

void TChatingForm::CloseVolumeMixer() {
  if (volumeControls_ != nullptr) {
    volumeControls_->CloseMixer();
  }
}

// ---- menu items and labels ----

void TChatingForm::ShowPeerInfo(int page) {
  if (!services_.ShowUserInfo) {
    return;
  }
  for (std::int32_t id : Members().Ids()) {
    if (id != OwnId() && FindContact(services_.User->UserList, id)) {
      services_.ShowUserInfo(id, page);
      return;
    }
  }
}

namespace {

bool OpenThroughDesktop(const TChatFormServices &services, const QUrl &url) {
  if (services.OpenUrl) {
    return services.OpenUrl(url);
  }
  return QDesktopServices::openUrl(url);
}

} // namespace

void TChatingForm::OpenReceiveFolder() {
  if (services_.SystemSet == nullptr) {
    return;
  }
  const std::string folder = services_.SystemSet->FileTransfer.SaveFilePath;
  if (!folder.empty()) {
    OpenThroughDesktop(services_, QUrl::fromLocalFile(Q(folder)));
  }
}

void TChatingForm::OpenHelpCenter() {
  const std::string url = GetBrandHelpUrl(services_.Globals->Folders.Program);
  if (IsWebAddress(url)) {
    OpenThroughDesktop(services_, QUrl(Q(url)));
  }
}

void TChatingForm::OpenTermsOfUse() {
  const std::filesystem::path terms = services_.Globals->Folders.Program / "用户协议.txt";
  OpenThroughDesktop(services_, QUrl::fromLocalFile(QString::fromStdString(terms.string())));
}

void TChatingForm::OpenOwnSettings() {
  if (services_.OpenSettings) {
    services_.OpenSettings(this, 0);
  }
}

void TChatingForm::AnnotateVisitor() {
  if (!IsWebChat() || !services_.FindVisitor) {
    return;
  }
  const auto id = OtherMember(Members(), OwnId());
  const auto visitor = id ? services_.FindVisitor(*id) : std::nullopt;
  if (!visitor) {
    return; // the visitor has left
  }
  const auto bytes = EncodeRecord(visitor->Record);
  TChatPacketSender *sender = services_.Sender;
  OpenVisitorNoteForm(this, std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                      [sender](const std::vector<std::uint8_t> &packet) {
                        if (sender != nullptr) {
                          sender->SendPacket(packet);
                        }
                      });
}

void TChatingForm::PopupEditMenu(const QPoint &globalPos) {
  popupMenu1_->popup(globalPos);
}

} // namespace zarvelin
