/*
 * Shows a ChatDocument as laid-out text with pictures and clickable links. A change in document_
 * reaches ScheduleRender through the listener, which queues one RenderNow; that either inserts the
 * new fragments at the end or replaces the whole text. The text names links and pictures by index,
 * so links_ and images_ must always match what is on show: the anchorClicked handler looks up the
 * one, loadResource the other.
 */
#include "client/chat/chat_view.h"

#include "client/chat/chat_view_accessible.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QFileInfo>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace zarvelin {

namespace {

// "url(x)" -> x, without quotes.
QString UrlOf(const QString &value) {
  QString v = value.trimmed();
  if (!v.startsWith(QLatin1String("url("), Qt::CaseInsensitive) || !v.endsWith(u')')) {
    return {};
  }
  // Drops the four characters of "url(" and the closing bracket: "url('a.png')" has 12 characters,
  // so 7 are kept, and the quotes go next, leaving a.png.
  v = v.mid(4, v.size() - 5).trimmed();
  if (v.size() >= 2 && (v.front() == u'"' || v.front() == u'\'') && v.back() == v.front()) {
    v = v.mid(1, v.size() - 2);
  }
  return v;
}

// "9pt" -> 9, "2px" -> 2; `fallback` when it does not parse.
double LengthOf(const QString &value, const char *unit, double fallback) {
  QString v = value.trimmed();
  if (v.endsWith(QLatin1String(unit), Qt::CaseInsensitive)) {
    v.chop(static_cast<qsizetype>(qstrlen(unit)));
  }
  bool ok = false;
  double d = v.trimmed().toDouble(&ok);
  // A bare number passes as it is. A negative one, or one with another unit such as "2cm" when
  // "px" is asked for, gives the fallback.
  return ok && d >= 0 ? d : fallback;
}

} // namespace

ChatView::ChatView(QWidget *parent) : QTextBrowser(parent) {
  // The factory serves the whole process, so the static initialiser installs it with the first
  // view only.
  static const bool accessibleFaceInstalled = [] {
    QAccessible::installFactory(ChatViewAccessibleFactory);
    return true;
  }();
  Q_UNUSED(accessibleFaceInstalled);
  // Keeps QTextBrowser from navigating to a "zvlink:" address itself; anchorClicked is still
  // emitted and handled below.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setUndoRedoEnabled(false);
  opener_ = [](const QUrl &url) { QDesktopServices::openUrl(url); };
  connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl &url) {
    // Our hrefs are "zvlink:<i>"; the original address is links_[i].
    QString token = url.toString();
    if (!token.startsWith(QLatin1String("zvlink:"))) {
      return;
    }
    bool ok = false;
    int index = token.mid(7).toInt(&ok);
    if (ok && index >= 0 && index < links_.size()) {
      ActivateLink(links_[index]);
    }
  });
  document_.SetChangeListener([this] { ScheduleRender(); });
  ApplyBodyStyle();
}

ChatView::~ChatView() {
  // The listener captures this view, so it is removed before the members are destroyed and no late
  // change can call ScheduleRender.
  document_.SetChangeListener(nullptr);
}

void ChatView::AppendChatHtml(const QString &fragment) {
  // Remembered until the next RenderNow, because the scroll range does not include the new
  // fragment yet.
  scrollToEnd_ = true;
  document_.AppendHtml(fragment);
  emit ChatHtmlAppended();
}

void ChatView::ScheduleRender() {
  if (renderPending_) {
    return;
  }
  renderPending_ = true;
  // Several changes in one turn share this one queued call. If RenderNow runs directly in between,
  // it clears the flag and the queued call finds nothing to do.
  QMetaObject::invokeMethod(
      this,
      [this] {
        if (renderPending_) {
          RenderNow();
        }
      },
      Qt::QueuedConnection);
}

bool ChatView::IsAtBottom() const {
  const QScrollBar *bar = verticalScrollBar();
  return bar->value() >= bar->maximum();
}

// Runs in the constructor and on a whole render, not when fragments are merely appended. The
// margin is left to RenderNow, which sets it each time.
void ChatView::ApplyBodyStyle() {
  QString family = document_.BodyStyleProperty(QStringLiteral("font-family"));
  if (family.isEmpty()) {
    family = QStringLiteral("宋体");
  }
  QFont f = font();
  f.setFamilies({family});
  f.setPointSizeF(LengthOf(document_.BodyStyleProperty(QStringLiteral("font-size")), "pt", 9));
  setFont(f);
  document()->setDefaultFont(f);
  bool breakAll = document_.BodyStyleProperty(QStringLiteral("word-break"))
                      .compare(u"break-all", Qt::CaseInsensitive) == 0;
  setWordWrapMode(breakAll ? QTextOption::WrapAnywhere : QTextOption::WrapAtWordBoundaryOrAnywhere);

  QString file = UrlOf(document_.BodyStyleProperty(QStringLiteral("background-image")));
  // The picture is loaded again only when its path changes. An empty path leaves a null pixmap,
  // which paintEvent and scrollContentsBy take as no background.
  if (file != backgroundFile_) {
    backgroundFile_ = file;
    background_ = file.isEmpty() ? QPixmap() : QPixmap::fromImage(LoadPicture(file));
  }
}

void ChatView::RenderNow() {
  renderPending_ = false;
  QScrollBar *bar = verticalScrollBar();
  // Read before the text changes: new text raises the maximum, and a view that stood at the end
  // would no longer seem to.
  bool atBottom = IsAtBottom();
  int oldValue = bar->value();

  // A selection the reader is making survives the re-render.
  QTextCursor old = textCursor();
  int anchor = old.anchor();
  int position = old.position();

  if (document_.OnlyAppendedSinceMark()) {
    // The usual case, a message more: only the new fragments are laid out,
    // so a long conversation does not slow every message down.
    ChatDocument::Rendered r;
    // The lists are lent to the render and taken back, because text already on show refers to
    // their entries by index.
    r.Links = std::move(links_);
    r.Images = std::move(images_);
    document_.RenderAppended(r);
    links_ = std::move(r.Links);
    images_ = std::move(r.Images);
    if (!r.Html.isEmpty()) {
      // As the importer of a whole render does: a block begins a new line,
      // and so does anything after one, unless the last line is still empty
      // (the line that always follows a table) or a table comes (it is a
      // frame of its own); inline text after inline text goes on in the
      // same line.
      QTextCursor end(document());
      end.movePosition(QTextCursor::End);
      // A block's length counts its separator, so an empty line has length 1 and "hello" has 6.
      if (end.block().length() > 1 && !r.StartsWithTable && (r.StartsWithBlock || r.FollowsBlock)) {
        end.insertBlock(QTextBlockFormat(), QTextCharFormat());
      }
      end.insertHtml(r.Html);
    }
  } else {
    ApplyBodyStyle();
    ChatDocument::Rendered r = document_.RenderForTextBrowser();
    // Both lists are replaced before setHtml, which may already ask loadResource for pictures by
    // their new index.
    links_ = r.Links;
    images_ = r.Images;
    setHtml(r.Html);
    if (anchor != position) {
      // The last valid cursor position is one less than the character count. If the text shrinks
      // to a count of 20, a selection from 10 to 30 becomes 10 to 19, with its direction kept.
      int last = document()->characterCount() - 1;
      QTextCursor cursor(document());
      cursor.setPosition(qBound(0, anchor, last));
      cursor.setPosition(qBound(0, position, last), QTextCursor::KeepAnchor);
      setTextCursor(cursor);
    }
  }
  document_.MarkRendered();
  document()->setDocumentMargin(
      LengthOf(document_.BodyStyleProperty(QStringLiteral("margin")), "px", 2));
  // Lay the whole document out now so the scroll range is final.
  document()->documentLayout()->documentSize();

  // A reader at 100 of 400 stays at 100 when the range grows to 450, and one at 400 moves to 450.
  // After AppendChatHtml both go to 450.
  if (scrollToEnd_ || atBottom) {
    bar->setValue(bar->maximum());
  } else {
    bar->setValue(oldValue);
  }
  scrollToEnd_ = false;
  viewport()->update();
}

void ChatView::RegisterOpenablePath(const QString &path) {
  if (!path.isEmpty()) {
    openable_.insert(path);
  }
}

void ChatView::SetUrlOpener(UrlOpener opener) {
  opener_ = std::move(opener);
}

void ChatView::ActivateLink(const QString &rawAddress) {
  emit LinkClicked(rawAddress);
  ChatViewAction action = ParseChatViewAddress(rawAddress);
  switch (action.What) {
  case ChatViewAction::Kind::Action:
    emit ActionLinkClicked(action.Word, action.Argument);
    break;
  case ChatViewAction::Kind::File: {
    QString path;
    // Two readings of the path are tried, Argument first. The match is an exact string comparison,
    // so a path registered in another spelling does not open.
    if (openable_.contains(action.Argument)) {
      path = action.Argument;
    } else if (openable_.contains(action.Path)) {
      path = action.Path;
    }
    if (!path.isEmpty() && opener_) {
      opener_(QUrl::fromLocalFile(path));
    }
    break;
  }
  case ChatViewAction::Kind::Web: {
    // Strict parsing makes a malformed address invalid instead of repairing it. "http:" without a
    // host opens nothing either.
    QUrl url(action.Address, QUrl::StrictMode);
    QString scheme = url.scheme().toLower();
    if (url.isValid() && (scheme == u"http" || scheme == u"https") && !url.host().isEmpty() &&
        opener_) {
      opener_(url);
    }
    break;
  }
  case ChatViewAction::Kind::None:
    break;
  }
}

QImage ChatView::LoadPicture(const QString &path) {
  QFileInfo info(path);
  if (path.isEmpty() || !info.isAbsolute() || !info.isFile()) {
    return {};
  }
  qint64 modified = info.lastModified().toMSecsSinceEpoch();
  auto it = pictures_.find(path);
  // A cached picture counts only while the file's size and time are unchanged. A file that failed
  // to decode is cached as a null image too, and is not tried again until it changes.
  if (it != pictures_.end() && it->Size == info.size() && it->Modified == modified) {
    return it->Picture;
  }
  CachedPicture cached{info.size(), modified, QImage(path)};
  pictures_.insert(path, cached);
  return cached.Picture;
}

QVariant ChatView::loadResource(int type, const QUrl &name) {
  // Only the pictures our document names; never a page, never the network.
  if (type != QTextDocument::ImageResource || name.scheme() != u"zvimg") {
    return {};
  }
  bool ok = false;
  int index = name.path().toInt(&ok);
  if (!ok || index < 0 || index >= images_.size()) {
    return {};
  }
  QString path = images_[index];
  if (path.startsWith(QLatin1String("file://"), Qt::CaseInsensitive)) {
    path = QUrl(path).toLocalFile();
  }
  QImage picture = LoadPicture(path);
  if (picture.isNull()) {
    return {};
  }
  return picture;
}

void ChatView::paintEvent(QPaintEvent *event) {
  if (!background_.isNull()) {
    // The inner scope ends this painter before the base class opens its own on the same viewport;
    // two at once are not allowed.
    QPainter p(viewport());
    p.drawPixmap(0, 0, background_);
  }
  QTextBrowser::paintEvent(event);
}

void ChatView::scrollContentsBy(int dx, int dy) {
  if (background_.isNull()) {
    QTextBrowser::scrollContentsBy(dx, dy);
    return;
  }
  // A fixed background cannot be moved with the text: repaint instead.
  viewport()->update();
}

void AppendChatHtml(QWidget *window, ChatView *view, const QString &fragment) {
  if (view == nullptr) {
    return;
  }
  view->AppendChatHtml(fragment);
  // A minimised window still counts as visible in Qt, so it is flashed too; a hidden one is not.
  if (window != nullptr && window->isVisible() && !window->isActiveWindow()) {
    QApplication::alert(window, 1);
  }
}

void ApplyChatBodyStyle(ChatDocument &document, const QString &backgroundFile) {
  document.SetBodyStyleText(
      QStringLiteral("word-break:break-all;background-attachment: fixed;background-repeat: "
                     "no-repeat;background-position: left top;"));
  document.SetBodyStyleProperty(QStringLiteral("border"), QStringLiteral("0px solid"));
  document.SetBodyStyleProperty(QStringLiteral("margin"), QStringLiteral("2px"));
  document.SetBodyStyleProperty(QStringLiteral("font-family"), QStringLiteral("宋体"));
  document.SetBodyStyleProperty(QStringLiteral("font-size"), QStringLiteral("9pt"));
  // ApplyBodyStyle reads this back through UrlOf. An empty backgroundFile gives "url()", which
  // yields an empty path and so no picture.
  document.SetBodyStyleProperty(QStringLiteral("background-image"),
                                QLatin1String("url(") + backgroundFile + u')');
}

} // namespace zarvelin
