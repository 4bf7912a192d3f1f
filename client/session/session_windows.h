#pragma once
// The desktop behind the session's interfaces: the browser and program
// start.
//
// Thread: UI thread.
#include "client/session/session_services.h"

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

} // namespace zarvelin
