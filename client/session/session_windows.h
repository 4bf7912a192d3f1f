#pragma once
// The simplest real windows behind the session's interfaces, standing in
// until the parts of the client that own them arrive: the registration and
// network settings windows and the update window; and the desktop (browser
// and program start).
//
// Thread: UI thread.
#include "client/session/session_services.h"
#include "client/session/system_set.h"

#include <QPointer>

class QWidget;

namespace zarvelin {

// Opens http and https addresses with QDesktopServices and starts programs
// with an argument vector (QProcess::startDetached), never through a shell.
class TQtDesktop final : public TDesktop {
public:
  void OpenWebUrl(const std::string &url) override;
  bool StartProgram(const std::filesystem::path &program,
                    const std::vector<std::string> &args) override;
  std::filesystem::path OwnProgram() const override;
  void OpenLocalFile(const std::filesystem::path &file) override;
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
