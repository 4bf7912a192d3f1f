#pragma once
// ChatView: shows a ChatDocument in a QTextBrowser and turns link clicks back
// into the addresses our own code wrote.
//
// - Every change of the document is rendered once per turn of the event loop
//   (RenderNow renders at once). A view that was scrolled to the bottom stays
//   there; AppendChatHtml always scrolls to the end.
// - The body style's font, margin and background apply: the background
//   picture is painted fixed at the top left of the visible area, and text
//   wraps anywhere ("word-break:break-all").
// - Pictures are read from local files only, by their path as written.
// - A click on a link emits LinkClicked with the raw address, then:
//   action words emit ActionLinkClicked; "File://_<path>" opens the path
//   only when our own code registered it (RegisterOpenablePath); http and
//   https addresses go to the desktop's browser; anything else does nothing.
//   Nothing goes through a shell.
//
// Thread: UI thread.
#include "client/chat/chat_document.h"
#include "client/chat/chat_links.h"

#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QSet>
#include <QTextBrowser>
#include <QUrl>
#include <functional>

namespace zarvelin {

class ChatView : public QTextBrowser {
  Q_OBJECT
public:
  explicit ChatView(QWidget *parent = nullptr);
  ~ChatView() override;

  ChatDocument &Document() { return document_; }
  const ChatDocument &Document() const { return document_; }

  // Appends a fragment to the body and scrolls to the end.
  void AppendChatHtml(const QString &fragment);

  // Renders pending changes now (normally done by the event loop).
  void RenderNow();

  // Paths that a "File://" link may open: our own file transfers register
  // the files and folders they wrote.
  void RegisterOpenablePath(const QString &path);

  // What opens files and web pages; QDesktopServices::openUrl by default.
  using UrlOpener = std::function<void(const QUrl &)>;
  void SetUrlOpener(UrlOpener opener);

  // What a click on a link with this raw address does (see above).
  void ActivateLink(const QString &rawAddress);

  bool IsAtBottom() const;

  // The picture painted behind the text (from the body style).
  const QPixmap &BackgroundPicture() const { return background_; }

signals:
  // After AppendChatHtml has added a fragment to the document (before it is
  // rendered): the message latency bench times a message's arrival by it.
  void ChatHtmlAppended();
  void LinkClicked(const QString &rawAddress);
  void ActionLinkClicked(zarvelin::ChatLinkWord word, const QString &id);

protected:
  QVariant loadResource(int type, const QUrl &name) override;
  void paintEvent(QPaintEvent *event) override;
  void scrollContentsBy(int dx, int dy) override;

private:
  void ScheduleRender();
  void ApplyBodyStyle();
  QImage LoadPicture(const QString &path);

  ChatDocument document_;
  QStringList links_;
  QStringList images_;
  bool renderPending_ = false;
  bool scrollToEnd_ = false;
  QSet<QString> openable_;
  UrlOpener opener_;
  QString backgroundFile_;
  QPixmap background_;
  struct CachedPicture {
    qint64 Size = -1;
    qint64 Modified = 0;
    QImage Picture;
  };
  QHash<QString, CachedPicture> pictures_;
};

// Appends a fragment to a chat window's view, scrolls it to the end, and
// flashes the window once when it is visible but not the active window.
void AppendChatHtml(QWidget *window, ChatView *view, const QString &fragment);

// The body style of a chat view, with the background picture file (empty:
// none): word-break:break-all, background fixed at the top left without
// repeat, border 0px solid, margin 2px, font 宋体 9pt, background-image
// url(file).
void ApplyChatBodyStyle(ChatDocument &document, const QString &backgroundFile);

} // namespace zarvelin

Q_DECLARE_METATYPE(zarvelin::ChatLinkWord)
