/*
 * Shows web pages inside a widget that holds a status label above a web view. The address given to
 * Load, the navigations the page asks for and the addresses of new windows all pass the same test,
 * IsWebAddress. The page's own load signals show and hide the label, and new windows asked for by
 * the user are handed to the callback given at construction.
 */
#include "client/session/forms/web_tab_view.h"

#include <QLabel>
#include <QVBoxLayout>
#include <QWebEngineDownloadRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <cstdlib>
#include <unistd.h>

namespace zarvelin {

namespace {

bool IsWebAddress(const QUrl &url) {
  const QString scheme = url.scheme().toLower();
  return url.isValid() && (scheme == "http" || scheme == "https") && !url.host().isEmpty();
}

// Only http and https documents, in the tab itself.
class TWebTabPage final : public QWebEnginePage {
public:
  using QWebEnginePage::QWebEnginePage;

protected:
  bool acceptNavigationRequest(const QUrl &url, NavigationType, bool) override {
    return IsWebAddress(url);
  }
};

} // namespace

bool WebEngineUsable() {
  return geteuid() != 0 || std::getenv("QTWEBENGINE_DISABLE_SANDBOX") != nullptr;
}

TWebTabView::TWebTabView(std::function<void(const std::string &)> openOutside, QWidget *parent)
    : QWidget(parent) {
  setObjectName("pnlWebPage");
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  connecting_ = new QLabel("正在连接.", this);
  connecting_->setObjectName("Label5");
  connecting_->setAlignment(Qt::AlignCenter);
  connecting_->hide();
  // Off the record: no profile name, nothing written to disk.
  auto *profile = new QWebEngineProfile(this);
  // A profile serves every page made on it, so cancelling here covers whatever page starts the
  // download.
  connect(profile, &QWebEngineProfile::downloadRequested, this,
          [](QWebEngineDownloadRequest *download) { download->cancel(); });
  view_ = new QWebEngineView(this);
  view_->setObjectName("MsgContent");
  auto *page = new TWebTabPage(profile, view_);
  view_->setPage(page);
  connect(page, &QWebEnginePage::newWindowRequested, this,
          [open = std::move(openOutside)](QWebEngineNewWindowRequest &request) {
            if (request.isUserInitiated() && IsWebAddress(request.requestedUrl()))
              open(request.requestedUrl().toString().toStdString());
          });
  connect(page, &QWebEnginePage::loadStarted, connecting_, &QWidget::show);
  connect(page, &QWebEnginePage::loadFinished, connecting_, &QWidget::hide);
  layout->addWidget(connecting_);
  layout->addWidget(view_, 1);
}

// The profile is a child of this widget and was created before the view, so ordinary child cleanup
// could reach it first, while the page, a child of the view, still uses it.
TWebTabView::~TWebTabView() {
  // The page goes before its profile.
  delete view_;
}

bool TWebTabView::Load(const std::string &address) {
  const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  if (!IsWebAddress(url))
    return false;
  // Shown at once, so the label does not wait for the page's loadStarted signal.
  connecting_->show();
  view_->load(url);
  return true;
}

} // namespace zarvelin
