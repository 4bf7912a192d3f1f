#pragma once
// PageBridge: the one object the host publishes on the page's QWebChannel
// (as "zarvelinHost"). The host's script calls its slots; it checks every
// call itself (the document, the handle, the member, the values) and
// answers with a JSON object. Events go to the page by its signal.
//
// Thread: the Qt main thread.
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

namespace zarvelin::pagehost {

class PageHost;

class PageBridge final : public QObject {
  Q_OBJECT
public:
  explicit PageBridge(PageHost &host) : host_(host) {}

public slots:
  // A new document announces itself; calls of older ones are refused.
  void hello(const QString &document);
  // {"ok": true, "handle": N, "members": [...], "events": [...]} or
  // {"ok": false, "error": reason}.
  QJsonObject create(const QString &document, const QString &classid, const QString &element);
  QJsonObject invoke(int handle, const QString &name, const QString &kind, const QJsonArray &args);
  // The element's rectangle in CSS pixels of the view, and whether it
  // shows.
  void place(int handle, double x, double y, double width, double height, bool shown);

signals:
  void controlEvent(int handle, const QString &name, const QJsonArray &args);

private:
  PageHost &host_;
};

} // namespace zarvelin::pagehost
