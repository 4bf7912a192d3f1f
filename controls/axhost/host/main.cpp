// axhost: loads and scripts a control library (see ax_host.h).
#include <QApplication>

#include <iostream>

#include "controls/axhost/ax_host.h"

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  zarvelin::axhost::HostOptions options;
  std::string error;
  if (!zarvelin::axhost::ParseHostArgs(args, options, &error)) {
    std::cerr << "axhost: " << error << "\n" << zarvelin::axhost::HostUsage();
    return 2;
  }
  // A host without a screen: the control draws offscreen.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  return zarvelin::axhost::RunHost(options, std::cout, std::cerr);
}
