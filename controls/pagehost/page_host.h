#pragma once
// PageHost: shows an http or https page in a QWebEngineView and creates the
// controls its <object classid="clsid:..."> elements name, for allowed
// origins only. The page scripts each control through the QWebChannel
// (qwebchannel.js and the host's own script are injected at document
// creation, main world, main frame only); each control's widget covers its
// element's rectangle. Another document, and the host's end, end the
// controls: DestroyActive where the table has it, then delete.
//
// What it reports goes to the line callback, one line each:
//   control Quillet.Quillet #zv
//   refused {CLSID} #zv: <reason>
//   console <text>
//   window "<caption>" shown WxH
//   dropped N events of #zv
//
// Thread: the Qt main thread.
#include <QObject>
#include <QPointer>
#include <QUrl>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>

class QWebEngineView;
class QWebChannel;

namespace zarvelin::pagehost {

class PageBridge;

class PageHost final : public QObject {
  Q_OBJECT
public:
  using LineFn = std::function<void(const QString &)>;

  // `registry`: the registry file (libraries and allowed origins).
  PageHost(std::filesystem::path registry, LineFn line, QObject *parent = nullptr);
  ~PageHost() override;
  PageHost(const PageHost &) = delete;
  PageHost &operator=(const PageHost &) = delete;

  // Loads `url` (http and https only; false for any other).
  bool Load(const QUrl &url);
  QWebEngineView *View() const { return view_; }
  // The widgets of the live controls.
  std::vector<QWidget *> ControlWidgets() const;
  // Ends every control (as another document does).
  void EndControls();

signals:
  // The person closed the page's window.
  void viewClosed();

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  friend class PageBridge;
  struct Control;

  void Print(const QString &line) const;

  std::filesystem::path registry_;
  LineFn line_;
  QWebEngineView *view_ = nullptr; // owned: deleted in the destructor
  QWebChannel *channel_ = nullptr;
  PageBridge *bridge_ = nullptr;
  std::map<int, std::unique_ptr<Control>> controls_;
  int nextHandle_ = 1;
  QString document_; // the token of the document whose calls count
};

} // namespace zarvelin::pagehost
