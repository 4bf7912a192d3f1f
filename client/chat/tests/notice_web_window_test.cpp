// The web notice against a small HTTP server on the loopback interface.
#include "client/chat/notice_center.h"
#include "client/chat/notice_web_window.h"

#include "shared/base/gbk.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QImage>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <gtest/gtest.h>
#include <map>
#include <set>

using namespace zarvelin;

namespace {

// Answers each GET with the canned response of its path and closes; paths
// that are held get no answer at all.
class TinyHttpServer {
public:
  // Listening on port 0 lets the system pick a free port, so runs side by side cannot collide;
  // Url() reads the chosen one back. The inner loop drains the queue because several connections
  // may be pending by the time the slot runs. Each socket frees itself once it has disconnected.
  TinyHttpServer() {
    EXPECT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
    QObject::connect(&server_, &QTcpServer::newConnection, &server_, [this] {
      while (QTcpSocket *socket = server_.nextPendingConnection()) {
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { Read(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
      }
    });
  }

  // Content-Length counts the bytes of `body`, so the text must already be in the charset that
  // `contentType` names. A second call for the same path replaces the first response.
  void Route(const QByteArray &path, const QByteArray &contentType, const QByteArray &body) {
    routes_[path] = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType +
                    "\r\nContent-Length: " + QByteArray::number(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  }
  // `keepOpen`: the connection stays open after the response.
  void Raw(const QByteArray &path, const QByteArray &response, bool keepOpen = false) {
    // The response goes out byte for byte: the caller supplies the status line, the headers and
    // the blank line.
    routes_[path] = response;
    if (keepOpen) {
      keepOpen_.insert(path);
    }
  }
  // `path` must begin with a slash, since it follows the port number directly.
  QUrl Url(const QString &path) const {
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path));
  }
  // Looks up with find(), so asking about a path that was never requested gives 0 and adds no
  // entry.
  int Requests(const QByteArray &path) const {
    auto it = requests_.find(path);
    return it == requests_.end() ? 0 : it->second;
  }

private:
  // A request may arrive in several pieces, so the bytes gather per socket until the blank line
  // that ends the headers. Until then each call just returns and waits for the next readyRead.
  void Read(QTcpSocket *socket) {
    QByteArray &buffer = buffers_[socket];
    buffer += socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
      return;
    }
    const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
    // This ends the life of `buffer`, which refers into the map; the request line was copied out
    // before it.
    buffers_.erase(socket);
    // "GET /a.html HTTP/1.1" splits into three parts and the path is the second.
    const QByteArray path = requestLine.size() > 1 ? requestLine[1] : QByteArray();
    // Counted before the route is looked up, so a held path counts too. The test with "/never"
    // relies on this to know that its request has arrived.
    ++requests_[path];
    auto it = routes_.find(path);
    if (it == routes_.end()) {
      return; // held: never answered
    }
    socket->write(it->second);
    if (keepOpen_.count(path) == 0) {
      // Closes only after the queued response has been written, so the body is not cut short.
      socket->disconnectFromHost();
    }
  }

  QTcpServer server_;
  std::map<QByteArray, QByteArray> routes_;
  std::map<QByteArray, int> requests_;
  std::set<QByteArray> keepOpen_;
  std::map<QTcpSocket *, QByteArray> buffers_;
};

// Runs the event loop until `done` holds. The guard of a minute only turns a
// hang into a failure; it is no limit on speed.
bool WaitUntil(const std::function<bool()> &done) {
  // The server, the window and the test share one thread, so nothing is answered unless an event
  // loop runs. The condition is polled rather than tied to a signal, which lets a test wait on
  // counters, on visibility or on a loaded picture alike.
  QEventLoop loop;
  QTimer poll;
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done()) {
      loop.quit();
    }
  });
  QTimer guard;
  guard.setSingleShot(true);
  QObject::connect(&guard, &QTimer::timeout, &loop, &QEventLoop::quit);
  if (done()) {
    return true;
  }
  poll.start(2);
  guard.start(60000);
  loop.exec();
  // Both timers end the loop in the same way, so the condition is asked once more to tell success
  // from a timeout. It must therefore bear being called repeatedly.
  return done();
}

// PNG is lossless, so a test can compare a decoded pixel with `colour` exactly.
QByteArray PngBytes(QColor colour) {
  QImage image(24, 24, QImage::Format_RGB32);
  image.fill(colour);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes;
}

QByteArray Gbk(const char *utf8) {
  const std::string gbk = Utf8ToGbk(utf8);
  return QByteArray(gbk.data(), static_cast<qsizetype>(gbk.size()));
}

class WebNoticeTest : public ::testing::Test {
protected:
  // Runs while the counters and the server still exist, because the windows' callbacks write to
  // this fixture. The function passed in delivers pending deleteLater() calls at once, as no event
  // loop is running here to do so.
  void TearDown() override {
    FreeAllSessions(globals,
                    [] { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); });
    EXPECT_TRUE(globals.WebNoticeForms.Empty());
  }

  // The callbacks are set before Navigate(), so no early outcome can be missed. Tests keep the
  // result in a QPointer, which turns null when the window is freed.
  TIEForm *Open(const std::string &url, int width = 400, int height = 300) {
    auto *form = new TIEForm(globals.WebNoticeForms, width, height); // freed on close
    form->OnDownloadComplete = [this] { ++completed; };
    form->OnPageFailed = [this] { ++failed; };
    navigated = form->Navigate(url);
    return form;
  }

  ClientGlobals globals;
  TinyHttpServer server;
  bool navigated = false;
  // Both counters add up over all windows that Open() made in one test, so later waits expect
  // running totals.
  int completed = 0;
  int failed = 0;
};

} // namespace

TEST_F(WebNoticeTest, PageShowsOnceLoadedWithoutScriptsAndWithItsHttpPictures) {
  server.Route("/logo.png", "image/png", PngBytes(Qt::red));
  // The page is sent as GBK bytes under the name gb2312, so the Chinese text below matches only if
  // the charset in the header is honoured.
  server.Route("/notice.html", "text/html; charset=gb2312",
               Gbk("<html><head><title>t</title><style>p{color:blue}</style>"
                   "<script>document.write('SCRIPTRAN');alert('x')</script></head>"
                   "<body><h2>系统公告</h2><p>今晚十点服务器维护。</p>"
                   "<img src=\"logo.png\"><img src=\"file:///etc/hostname\">"
                   "<a href=\"second.html\">更多</a></body></html>"));
  QPointer<TIEForm> form = Open(server.Url("/notice.html").toString().toStdString(), 400, 300);
  ASSERT_TRUE(navigated);
  EXPECT_FALSE(form->isVisible()) << "hidden until the page has loaded";
  EXPECT_TRUE(globals.WebNoticeForms.Contains(form.data()));
  EXPECT_EQ(form->size(), QSize(400, 300));
  EXPECT_EQ(form->windowTitle(), QStringLiteral("系统消息"));

  ASSERT_TRUE(WaitUntil([&] { return completed == 1; }));
  EXPECT_TRUE(form->isVisible());
  const QString text = form->MsgContent()->toPlainText();
  EXPECT_TRUE(text.contains(QStringLiteral("系统公告")));
  EXPECT_TRUE(text.contains(QStringLiteral("今晚十点服务器维护。")));
  // The word would show up if the script ran, and also if its source were displayed as text; the
  // next check covers the second case alone.
  EXPECT_FALSE(text.contains(QStringLiteral("SCRIPTRAN")));
  EXPECT_FALSE(text.contains(QStringLiteral("document.write")));

  const QUrl logo = server.Url("/logo.png");
  // The picture is a separate request made for the page, so it needs a wait of its own. It is
  // looked up by its full address although the page names it as "logo.png".
  ASSERT_TRUE(WaitUntil([&] { return form->MsgContent()->HasImage(logo); }));
  EXPECT_EQ(server.Requests("/logo.png"), 1);
  const QVariant shown =
      form->MsgContent()->document()->resource(QTextDocument::ImageResource, logo);
  ASSERT_TRUE(shown.isValid());
  EXPECT_EQ(shown.value<QImage>().pixelColor(3, 3), QColor(Qt::red));
  EXPECT_FALSE(form->MsgContent()
                   ->document()
                   ->resource(QTextDocument::ImageResource, QUrl("file:///etc/hostname"))
                   .isValid());
  // Leaves a screenshot in the working directory, which must be writable for the test to pass.
  EXPECT_TRUE(
      form->grab().toImage().save(QDir::current().absoluteFilePath("notice_web_window.png")));
}

TEST_F(WebNoticeTest, FollowedLinksLoadInsideAndOnlyOverHttp) {
  server.Route("/a.html", "text/html", "<p>first</p>");
  server.Route("/b.html", "text/html; charset=utf-8", "<p>第二页</p>");
  QPointer<TIEForm> form = Open(server.Url("/a.html").toString().toStdString());
  ASSERT_TRUE(WaitUntil([&] { return completed == 1; }));

  // Emitting the signal stands in for a mouse click on a link. The first three addresses must
  // start no load; the last is relative and resolves against /a.html.
  emit form->MsgContent()->anchorClicked(QUrl("javascript:alert(1)"));
  emit form->MsgContent()->anchorClicked(QUrl("file:///etc/passwd"));
  emit form->MsgContent()->anchorClicked(QUrl("#top")); // same page: no fetch
  emit form->MsgContent()->anchorClicked(QUrl("b.html"));
  ASSERT_TRUE(WaitUntil([&] { return completed == 2; }));
  EXPECT_EQ(form->PageUrl(), server.Url("/b.html"));
  EXPECT_TRUE(form->MsgContent()->toPlainText().contains(QStringLiteral("第二页")));
  // A refused link does not count as a failed page either.
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(server.Requests("/a.html"), 1);
}

TEST_F(WebNoticeTest, OtherSchemesAreNeverFetchedAndTheWindowNeverShows) {
  for (const char *address : {"file:///etc/passwd", "ftp://127.0.0.1/x", "javascript:alert(1)",
                              "about:blank", "/notice.html"}) {
    // A refused address still leaves a registered, hidden window, so five of them gather here
    // until TearDown frees them.
    QPointer<TIEForm> form = Open(address);
    EXPECT_FALSE(navigated) << address;
    QCoreApplication::processEvents();
    EXPECT_FALSE(form->isVisible()) << address;
    EXPECT_TRUE(globals.WebNoticeForms.Contains(form.data())) << address;
  }
  EXPECT_EQ(completed, 0);
}

TEST_F(WebNoticeTest, RedirectsAreFollowedOnlyToHttpAndOversizedPagesAreNotShown) {
  server.Raw("/hop", "HTTP/1.1 302 Found\r\nLocation: /target.html\r\n"
                     "Content-Length: 0\r\nConnection: close\r\n\r\n");
  server.Route("/target.html", "text/html", "<p>arrived</p>");
  server.Raw("/to-file", "HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\n"
                         "Content-Length: 0\r\nConnection: close\r\n\r\n");
  // Announces 50 MB and keeps the connection open: the download stops at
  // the announcement.
  server.Raw("/huge",
             "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
             "Content-Length: 50000000\r\n\r\n<p>start of a huge page",
             /*keepOpen=*/true);

  QPointer<TIEForm> hop = Open(server.Url("/hop").toString().toStdString());
  // Waiting for either outcome lets a wrong one fail at the next check instead of running into the
  // one-minute guard.
  ASSERT_TRUE(WaitUntil([&] { return failed + completed == 1; }));
  EXPECT_EQ(completed, 1);
  EXPECT_TRUE(hop->isVisible());
  // The window reports the address it ended at, not the one it was given.
  EXPECT_EQ(hop->PageUrl(), server.Url("/target.html"));

  QPointer<TIEForm> toFile = Open(server.Url("/to-file").toString().toStdString());
  ASSERT_TRUE(WaitUntil([&] { return failed + completed == 2; }));
  QPointer<TIEForm> huge = Open(server.Url("/huge").toString().toStdString());
  ASSERT_TRUE(WaitUntil([&] { return failed + completed == 3; }));
  // The redirect to a file and the huge page each failed once; `completed` still stands at 1 from
  // the first window.
  EXPECT_EQ(failed, 2);
  EXPECT_FALSE(toFile->isVisible());
  EXPECT_FALSE(huge->isVisible());
}

TEST_F(WebNoticeTest, APageThatNeverLoadsStaysHiddenAndIsClosedAtExit) {
  // No route exists for this path, so the server counts the request and leaves it unanswered.
  QPointer<TIEForm> form = Open(server.Url("/never").toString().toStdString());
  ASSERT_TRUE(WaitUntil([&] { return server.Requests("/never") == 1; }));
  QCoreApplication::processEvents();
  EXPECT_FALSE(form->isVisible());
  EXPECT_TRUE(globals.WebNoticeForms.Contains(form.data()));
  // Frees the window while its request is still open. TearDown calls this again and must cope with
  // an empty list.
  FreeAllSessions(globals,
                  [] { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); });
  EXPECT_TRUE(globals.WebNoticeForms.Empty());
  EXPECT_TRUE(form.isNull());
  // Closing a window in mid-load reports neither success nor failure.
  EXPECT_EQ(completed + failed, 0);
}

TEST_F(WebNoticeTest, CenterOpensTheWindowWithTheRecordSizeLimited) {
  ManualClock clock;
  NoticeCenter center(globals, clock, clock);
  server.Route("/n.html", "text/html", "<p>n</p>");
  QPointer<TIEForm> form =
      center.ShowWebNotice(server.Url("/n.html").toString().toStdString(), 5000, 20);
  ASSERT_TRUE(form);
  // The asked size of 5000 x 20 is brought to 700 x 100: the width is cut down and the height
  // raised.
  EXPECT_EQ(form->size(), QSize(700, 100));
  // This window was not made by Open(), so the fixture's counters stay still and visibility is
  // what can be waited for.
  ASSERT_TRUE(WaitUntil([&] { return form->isVisible(); }));
  EXPECT_TRUE(globals.WebNoticeForms.Contains(form.data()));
}
