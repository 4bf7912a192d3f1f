#pragma once
// The web notice TIEForm: a stay-on-top window "系统消息" whose whole client
// area shows a page named by the server. The page is fetched over http or
// https only and shown as HTML in a text browser, which runs no scripts and
// reads nothing from the local disk; its pictures are fetched the same way.
// The window stays hidden until its page has loaded, and comes to the front
// again after each page loaded inside it (a followed link).
//
// It is a window of its own (no owner) and is listed in WebNoticeForms from
// creation until it closes, so the client closes it at exit, also when its
// page never loads.
//
// Thread: UI thread only; the downloads report on it through Qt's network
// access manager.
#include "client/session/client_globals.h"

#include <QImage>
#include <QPointer>
#include <QTextBrowser>
#include <QUrl>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QNetworkAccessManager;
class QNetworkReply;

namespace zarvelin {

// The browser of a web notice: HTML without scripts, pictures only from what
// the window has fetched, links reported instead of followed.
class WebNoticeBrowser final : public QTextBrowser {
public:
  explicit WebNoticeBrowser(QWidget *parent);
  // Makes a fetched picture available under its address and lays the page out
  // again.
  void SetImage(const QUrl &url, const QImage &image);
  void ClearImages();
  bool HasImage(const QUrl &url) const;

  // Nothing: the browser's document serves only the pictures fetched by the
  // window and never reads a local file or another page.
  QVariant loadResource(int type, const QUrl &name) override;

private:
  class Document;
  Document *document_ = nullptr; // child of the browser
};

class TIEForm final : public QWidget, public TClosableWindow {
public:
  // The client area is `width` x `height`, limited to 100..700 x 100..500.
  TIEForm(ThreadSafeRegistry<TClosableWindow> &webNoticeForms, std::int32_t width,
          std::int32_t height);
  ~TIEForm() override;

  // Starts fetching the page at `address` (any earlier fetch is dropped).
  // False, and nothing fetched, when it is not an absolute http or https
  // address.
  bool Navigate(const std::string &address);
  void CloseWindow() override;

  WebNoticeBrowser *MsgContent() const { return MsgContent_; }
  // The address of the page on show, after redirects; empty before one.
  QUrl PageUrl() const { return base_; }
  // Called after each page has been shown, and after each fetch that ended
  // without a page (refused redirect, network failure, page too large).
  std::function<void()> OnDownloadComplete;
  std::function<void()> OnPageFailed;

protected:
  void closeEvent(QCloseEvent *event) override;

private:
  QNetworkReply *Get(const QUrl &url, std::int64_t maxBytes);
  void Fetch(const QUrl &url);
  void PageFinished(QNetworkReply *reply);
  void MsgContentDownloadComplete();
  void FetchImages();
  void ImageFinished(QNetworkReply *reply, const QUrl &url);
  void DropDownloads();
  void Leave();

  ThreadSafeRegistry<TClosableWindow> &webNoticeForms_;
  WebNoticeBrowser *MsgContent_ = nullptr;
  QNetworkAccessManager *network_ = nullptr; // child of this window
  QPointer<QNetworkReply> page_;
  std::vector<QPointer<QNetworkReply>> imageReplies_;
  QUrl base_;
  bool shownOnce_ = false;
};

} // namespace zarvelin
