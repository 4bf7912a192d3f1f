// zarvelin: the messenger client.
#include "client/app/client_shell.h"
#include "client/session/client_globals.h"
#include "client/session/program_block.h"

#include <QApplication>

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  // The window only hides when closed; the exit command ends the program.
  QApplication::setQuitOnLastWindowClosed(false);
  zarvelin::ClientGlobals globals;
  return zarvelin::RunClientProgram(
      globals, [](zarvelin::ClientProcess &process) -> std::unique_ptr<QWidget> {
        return zarvelin::CreateClientMainWindow(process);
      });
}
