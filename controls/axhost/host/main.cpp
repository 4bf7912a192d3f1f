// axhost: loads and scripts a control library (see ax_host.h).
#include <QApplication>

#include <cstdlib>
#include <iostream>

#include "controls/axhost/ax_host.h"

namespace {

std::string Env(const char *name) {
  const char *v = std::getenv(name);
  return v != nullptr ? v : "";
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  zarvelin::axhost::HostOptions options;
  std::string error;
  if (!zarvelin::axhost::ParseHostArgs(args, options, &error)) {
    std::cerr << "axhost: " << error << "\n" << zarvelin::axhost::HostUsage();
    return 2;
  }
  // The control and the windows it opens show on the display, where a
  // person (or a desktop test) can see and click them; offscreen only when
  // asked for.
  const auto platform = zarvelin::axhost::HostPlatform(
      options, {Env("QT_QPA_PLATFORM"), Env("DISPLAY"), Env("WAYLAND_DISPLAY")});
  if (!platform) {
    std::cerr << "axhost: no display to show the control on: set DISPLAY, or run offscreen"
                 " with --offscreen (or QT_QPA_PLATFORM=offscreen)\n";
    return 2;
  }
  if (!platform->empty())
    qputenv("QT_QPA_PLATFORM", QByteArray::fromStdString(*platform));
  QApplication app(argc, argv);
  return zarvelin::axhost::RunHost(options, std::cout, std::cerr);
}
