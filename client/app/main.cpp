// zarvelin: the messenger client.
//
//   zarvelin                           runs the client
//   zarvelin --remember-login NAME     remembers NAME's login with the
//                                      password from standard input, for
//                                      automatic login, and ends
//   zarvelin --hand-off NAME           hands NAME's remembered login to the
//                                      message manager (WebLogin.ini) and
//                                      ends
#include "client/app/program.h"
#include "client/session/system_queries.h"
#include "client/translation/lang_strings_loader.h"
#include "shared/deaudio/play_sound.h"
#include "shared/platform/display_check.h"
#include "shared/platform/widgets/accessible_names.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <string>

int main(int argc, char **argv) {
  // A file size limit (ulimit -f) would otherwise end the program at the
  // write that crosses it; ignored, that write fails like a full disk and
  // the client reports it where it reports any failed write.
  std::signal(SIGXFSZ, SIG_IGN);
  if (argc == 3 && std::string(argv[1]) == "--remember-login") {
    return zarvelin::RememberLoginFromStdin(argv[2]);
  }
  if (argc == 3 && std::string(argv[1]) == "--hand-off") {
    return zarvelin::HandOffRememberedLogin(argv[2]);
  }
  if (argc != 1) {
    std::fprintf(stderr, "usage: zarvelin [--remember-login NAME | --hand-off NAME]\n");
    return 2;
  }
  // Without its X display Qt would abort while QApplication is made.
  if (const auto display = zarvelin::UnreachableXDisplay()) {
    std::fprintf(stderr, "zarvelin: cannot open the display %s\n", display->c_str());
    return 1;
  }
  // The side tabs' pages (Qt WebEngine) share their contexts with the
  // widgets only when asked before the application object exists.
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  QApplication app(argc, argv);
  // The window only hides when closed; the exit command ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
  zarvelin::InstallAccessibleNames(app);
  // The run-time texts before any form; sounds through the audio layer.
  zarvelin::LoadLangStrings();
  zarvelin::SetSoundFilePlayer([](const std::string &file) { zarvelin::PlayWaveFile(file); });
  return zarvelin::RunClientProgram();
}
