// zarvelin-page: the page host as a program.
//
//   zarvelin-page [--registry FILE] URL
//   zarvelin-page [--registry FILE] allow|disallow ORIGIN
//
// Shows an http or https page and creates the controls it names (allowed
// origins only), printing what happens on stdout: "control ...",
// "refused ...", "console ...", "window ... shown ...". Closing the window,
// SIGTERM and SIGINT end the controls and the program.
#include <QApplication>
#include <QUrl>
#include <QWebEngineView>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "controls/axframe/ax_registry.h"
#include "controls/pagehost/page_host.h"
#include "controls/pagehost/page_origins.h"
#include "shared/platform/exit_signals.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: zarvelin-page [--registry FILE] URL\n"
                       "       zarvelin-page [--registry FILE] allow|disallow ORIGIN\n");
  return 2;
}

void PrintLine(const QString &line) {
  std::fputs(line.toUtf8().constData(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv) {
  using namespace zarvelin;
  std::string registry;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--registry" && i + 1 < argc) {
      registry = argv[++i];
    } else if (!arg.empty() && arg[0] == '-') {
      return Usage();
    } else {
      rest.push_back(arg);
    }
  }
  if (!registry.empty())
    setenv(ax::kRegistryEnv, registry.c_str(), 1);
  const std::filesystem::path registryPath = ax::RegistryPath();

  if (rest.size() == 2 && (rest[0] == "allow" || rest[0] == "disallow")) {
    const auto origin = pagehost::ParseOrigin(QString::fromStdString(rest[1]));
    if (!origin) {
      std::fprintf(stderr, "zarvelin-page: not an http or https origin: %s\n", rest[1].c_str());
      return 2;
    }
    if (!pagehost::SetOriginAllowed(registryPath, *origin, rest[0] == "allow")) {
      std::fprintf(stderr, "zarvelin-page: cannot write %s\n", registryPath.c_str());
      return 1;
    }
    PrintLine((rest[0] == "allow" ? "allowed " : "disallowed ") + *origin);
    return 0;
  }
  if (rest.size() != 1)
    return Usage();
  const QUrl url(QString::fromStdString(rest[0]), QUrl::StrictMode);
  if (!pagehost::OriginOf(url)) {
    std::fprintf(stderr, "zarvelin-page: only http and https pages: %s\n", rest[0].c_str());
    return 2;
  }
  // Qt WebEngine ends the process as root while its sandbox is on; say why
  // instead of dying without a word.
  if (geteuid() == 0 && std::getenv("QTWEBENGINE_DISABLE_SANDBOX") == nullptr) {
    std::fprintf(stderr, "zarvelin-page: Qt WebEngine cannot run as root with its sandbox; "
                         "run as another user or set QTWEBENGINE_DISABLE_SANDBOX=1\n");
    return 2;
  }

  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  int status = 0;
  {
    pagehost::PageHost host(registryPath, PrintLine);
    TExitSignals exitSignals([&] { QApplication::quit(); });
    // Closing the page ends it, also while a control's own window shows.
    QObject::connect(&host, &pagehost::PageHost::viewClosed, &app, &QApplication::quit,
                     Qt::QueuedConnection);
    host.View()->resize(1024, 768);
    host.View()->show();
    host.Load(url);
    status = QApplication::exec();
  }
  return status;
}
