#pragma once
// TWebTabView: the page of a web side tab inside the main window, on Qt
// WebEngine. "正在连接." shows until the document has loaded. Only http and
// https addresses load or are navigated to; downloads are refused; nothing
// of the pages stays on disk (an off-the-record profile). A new window that
// a person's click asks for goes to `openOutside` (the desktop's browser)
// when its address is http or https; one a script opens by itself goes
// nowhere.
//
// Thread: the UI thread.
#include <QUrl>
#include <QWidget>

#include <functional>
#include <string>

class QLabel;
class QWebEngineView;

namespace zarvelin {

// Whether Qt WebEngine can run in this process: as root Chromium refuses its
// sandbox and ends the process, unless QTWEBENGINE_DISABLE_SANDBOX is set.
bool WebEngineUsable();

class TWebTabView final : public QWidget {
  Q_OBJECT
public:
  TWebTabView(std::function<void(const std::string &)> openOutside, QWidget *parent = nullptr);
  ~TWebTabView() override;

  // Loads an http or https address; false (nothing loads) for any other.
  bool Load(const std::string &address);
  QWebEngineView *View() const { return view_; }
  QLabel *Connecting() const { return connecting_; }

private:
  QWebEngineView *view_ = nullptr;
  QLabel *connecting_ = nullptr;
};

} // namespace zarvelin
