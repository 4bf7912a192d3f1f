#pragma once
// The simplest real windows behind the session's interfaces, standing in
// until the parts of the client that own them arrive: notices, the
// registration and network settings windows, the update window, and the
// desktop (browser and program start).
//
// Thread: UI thread.
#include "client/session/session_services.h"
#include "client/session/system_set.h"

#include <QPointer>

class QWidget;

namespace zarvelin {

// Notices as small top-level windows: the sliding notice is a frameless
// label at the bottom right that goes after eight seconds; the toast, the
// system message and the web notice are plain windows. The web notice shows
// its address as a link that opens in the desktop's browser.
class TQtNoticeWindows final : public TNoticeWindows {
public:
  explicit TQtNoticeWindows(TDesktop &desktop) : desktop_(desktop) {}
  void ShowNotice(const std::string &title, const std::string &text, std::int32_t userId) override;
  void ShowToast(const std::string &text) override;
  void ShowSystemMessage(const std::string &title, const std::string &text) override;
  void ShowWebNotice(const std::string &url, int width, int height) override;

private:
  TDesktop &desktop_;
};

// Opens http and https addresses with QDesktopServices and starts programs
// with an argument vector (QProcess::startDetached), never through a shell.
class TQtDesktop final : public TDesktop {
public:
  void OpenWebUrl(const std::string &url) override;
  bool StartProgram(const std::filesystem::path &program,
                    const std::vector<std::string> &args) override;
  std::filesystem::path OwnProgram() const override;
};

// A registration window with only a caption and a line of text, and the
// network settings form (proxy choice, server, port, proxy server, port,
// user name and password), shown modally.
class TQtRegistrationWindows final : public TRegistrationWindows {
public:
  explicit TQtRegistrationWindows(const TNetwork *current = nullptr) : current_(current) {}
  void ShowRegistration() override;
  void CloseRegistration() override;
  std::optional<TNetworkFormValues> RunNetworkSettings() override;

private:
  const TNetwork *current_;
  QPointer<QWidget> registration_;
};

// An update window that names the address of the new version.
class TQtUpdateWindow final : public TUpdateWindow {
public:
  void ShowUpdate(const std::string &url) override;

private:
  QPointer<QWidget> window_;
};

} // namespace zarvelin
