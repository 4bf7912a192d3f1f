#include "client/chat/notice_web_window.h"
#include "client/translation/multilanguage.h"

#include "client/chat/notice_web_page.h"

#include <QBuffer>
#include <QCloseEvent>
#include <QDebug>
#include <QGuiApplication>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QScreen>
#include <QSet>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QVBoxLayout>
#include <algorithm>
#include <map>

namespace zarvelin {

namespace {

const char kTooLarge[] = "zarvelinTooLarge";

// The pictures that the page names, in page order, each once.
std::vector<QString> ImageNames(const QTextDocument &doc) {
  std::vector<QString> names;
  QSet<QString> seen;
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid() || !fragment.charFormat().isImageFormat()) {
        continue;
      }
      const QString name = fragment.charFormat().toImageFormat().name();
      if (!name.isEmpty() && !seen.contains(name)) {
        seen.insert(name);
        names.push_back(name);
      }
    }
  }
  return names;
}

// Whether the reply carries a page to show: the server answered, also with
// an error page (not found, server error). A refused redirect, a protocol or
// network failure and an aborted download carry none.
bool IsPageAnswer(const QNetworkReply *reply) {
  if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
    return false;
  }
  const QNetworkReply::NetworkError error = reply->error();
  const bool contentError = error >= QNetworkReply::ContentAccessDenied &&
                            error <= QNetworkReply::UnknownContentError &&
                            error != QNetworkReply::ContentReSendError;
  const bool serverError =
      error >= QNetworkReply::InternalServerError && error <= QNetworkReply::UnknownServerError;
  return error == QNetworkReply::NoError || contentError || serverError;
}

} // namespace

// The page's document. QTextDocument's own loading falls back to reading
// local files (and qrc and data addresses) whenever its view has nothing;
// this one serves the fetched pictures and nothing else.
class WebNoticeBrowser::Document final : public QTextDocument {
public:
  explicit Document(QObject *parent) : QTextDocument(parent) {}
  std::map<QUrl, QImage> Images;

protected:
  QVariant loadResource(int type, const QUrl &name) override {
    if (type != QTextDocument::ImageResource) {
      return {};
    }
    auto it = Images.find(baseUrl().resolved(name));
    return it == Images.end() ? QVariant() : QVariant(it->second);
  }
};

WebNoticeBrowser::WebNoticeBrowser(QWidget *parent) : QTextBrowser(parent) {
  setObjectName(QStringLiteral("MsgContent"));
  document_ = new Document(this); // Qt parenting
  setDocument(document_);
  setOpenLinks(false); // the window decides where a link may lead
  setOpenExternalLinks(false);
  setFrameShape(QFrame::NoFrame);
}

QVariant WebNoticeBrowser::loadResource(int, const QUrl &) {
  return {};
}

void WebNoticeBrowser::SetImage(const QUrl &url, const QImage &image) {
  document_->Images[url] = image;
  document_->markContentsDirty(0, document_->characterCount());
  viewport()->update();
}

void WebNoticeBrowser::ClearImages() {
  document_->Images.clear();
}

bool WebNoticeBrowser::HasImage(const QUrl &url) const {
  return document_->Images.count(url) != 0;
}

TIEForm::TIEForm(ThreadSafeRegistry<TClosableWindow> &webNoticeForms, std::int32_t width,
                 std::int32_t height)
    : QWidget(nullptr, Qt::Window | Qt::WindowStaysOnTopHint), webNoticeForms_(webNoticeForms) {
  setObjectName(QStringLiteral("IEForm"));
  setWindowTitle(QStringLiteral("系统消息"));
  setAttribute(Qt::WA_DeleteOnClose);
  const WebNoticeSize size = ClampWebNoticeSize(width, height);
  resize(size.Width, size.Height);

  // The caption in the current language; the texts shown are the server's
  // or the peer's and are left alone.
  (new TMultilanguage(this))->SetActive(true); // Qt parenting
  auto *layout = new QVBoxLayout(this);        // Qt parenting
  layout->setContentsMargins(0, 0, 0, 0);
  MsgContent_ = new WebNoticeBrowser(this); // Qt parenting
  layout->addWidget(MsgContent_);
  network_ = new QNetworkAccessManager(this); // Qt parenting

  QObject::connect(MsgContent_, &QTextBrowser::anchorClicked, this, [this](const QUrl &link) {
    if (link.isRelative() && link.path().isEmpty() && link.hasFragment()) {
      MsgContent_->scrollToAnchor(link.fragment()); // a place on the same page
      return;
    }
    if (const auto url = WebNoticeAddress(base_, link.toString())) {
      Fetch(*url);
    } else {
      qDebug() << "web notice: link not followed:" << link.scheme();
    }
  });

  webNoticeForms_.Add(this);
}

TIEForm::~TIEForm() {
  DropDownloads();
  Leave();
}

void TIEForm::Leave() {
  webNoticeForms_.Remove(this);
}

void TIEForm::CloseWindow() {
  close();
}

void TIEForm::closeEvent(QCloseEvent *event) {
  DropDownloads();
  Leave();
  event->accept();
}

bool TIEForm::Navigate(const std::string &address) {
  const auto url = WebNoticeAddress(QString::fromStdString(address));
  if (!url) {
    qDebug() << "web notice: address refused (http and https only)";
    return false;
  }
  Fetch(*url);
  return true;
}

QNetworkReply *TIEForm::Get(const QUrl &url, std::int64_t maxBytes) {
  QNetworkRequest request(url);
  // Every hop of a redirect is checked like the address itself.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::UserVerifiedRedirectPolicy);
  request.setMaximumRedirectsAllowed(5);
  QNetworkReply *reply = network_->get(request); // child of network_
  QObject::connect(reply, &QNetworkReply::redirected, reply, [reply](const QUrl &to) {
    if (WebNoticeAddress(reply->url(), to.toString())) {
      emit reply->redirectAllowed();
    } else {
      qDebug() << "web notice: redirect refused:" << to.scheme();
      reply->abort();
    }
  });
  // The announced length is checked as soon as the headers are in, and what
  // has arrived (kept unread until the end) with every piece.
  auto tooLarge = [reply, maxBytes] {
    const QVariant announced = reply->header(QNetworkRequest::ContentLengthHeader);
    if ((announced.isValid() && announced.toLongLong() > maxBytes) ||
        reply->bytesAvailable() > maxBytes) {
      reply->setProperty(kTooLarge, true);
      reply->abort();
    }
  };
  QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, tooLarge);
  QObject::connect(reply, &QNetworkReply::readyRead, reply, tooLarge);
  return reply;
}

void TIEForm::DropDownloads() {
  // Take the replies out first: abort() may report them finished at once.
  QPointer<QNetworkReply> page = page_;
  page_ = nullptr;
  std::vector<QPointer<QNetworkReply>> images;
  images.swap(imageReplies_);
  if (page) {
    page->abort();
    page->deleteLater();
  }
  for (auto &reply : images) {
    if (reply) {
      reply->abort();
      reply->deleteLater();
    }
  }
}

void TIEForm::Fetch(const QUrl &url) {
  DropDownloads();
  QNetworkReply *reply = Get(url, web_notice::kMaxPageBytes);
  page_ = reply;
  QObject::connect(reply, &QNetworkReply::finished, this, [this, reply] { PageFinished(reply); });
}

void TIEForm::PageFinished(QNetworkReply *reply) {
  reply->deleteLater();
  if (reply != page_) {
    return; // dropped for a newer page or a closing window
  }
  page_ = nullptr;
  if (!IsPageAnswer(reply) || reply->property(kTooLarge).toBool()) {
    qDebug() << "web notice: page not loaded:" << reply->errorString();
    if (OnPageFailed) {
      OnPageFailed();
    }
    return;
  }
  const QByteArray body = reply->readAll();
  const QByteArray contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
  base_ = reply->url();

  MsgContent_->ClearImages();
  MsgContent_->document()->setBaseUrl(base_);
  const QString text = DecodeWebNoticePage(body, contentType);
  if (contentType.toLower().startsWith("text/plain")) {
    MsgContent_->setPlainText(text);
  } else {
    MsgContent_->setHtml(text);
  }
  MsgContentDownloadComplete();
  FetchImages();
}

void TIEForm::MsgContentDownloadComplete() {
  if (!shownOnce_) {
    shownOnce_ = true;
    const QScreen *screen = QGuiApplication::primaryScreen();
    const QRect area = screen != nullptr ? screen->geometry() : QRect(0, 0, 1024, 768);
    move(area.left() + (area.width() - width()) / 2, area.top() + (area.height() - height()) / 2);
  }
  show();
  raise();
  activateWindow();
  if (OnDownloadComplete) {
    OnDownloadComplete();
  }
}

void TIEForm::FetchImages() {
  int started = 0;
  for (const QString &name : ImageNames(*MsgContent_->document())) {
    if (started == web_notice::kMaxImages) {
      break;
    }
    const auto url = WebNoticeAddress(base_, name);
    if (!url) {
      continue; // local files, data and other schemes are never read
    }
    ++started;
    QNetworkReply *reply = Get(*url, web_notice::kMaxImageBytes);
    imageReplies_.emplace_back(reply);
    const QUrl key = base_.resolved(QUrl(name));
    QObject::connect(reply, &QNetworkReply::finished, this,
                     [this, reply, key] { ImageFinished(reply, key); });
  }
}

void TIEForm::ImageFinished(QNetworkReply *reply, const QUrl &url) {
  reply->deleteLater();
  auto it = std::find(imageReplies_.begin(), imageReplies_.end(), reply);
  if (it == imageReplies_.end()) {
    return; // dropped with its page
  }
  imageReplies_.erase(it);
  if (reply->error() != QNetworkReply::NoError || reply->property(kTooLarge).toBool()) {
    return;
  }
  QByteArray data = reply->readAll();
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  const QSize size = reader.size();
  if (!size.isValid() || size.width() > web_notice::kMaxImageSide ||
      size.height() > web_notice::kMaxImageSide) {
    return;
  }
  QImage image;
  if (!reader.read(&image)) {
    return;
  }
  MsgContent_->SetImage(url, image);
}

} // namespace zarvelin
