#pragma once
// A desktop stand-in for the forms' tests: it records the web addresses the
// form asks it to open and starts nothing.
#include "client/session/session_services.h"

#include <string>
#include <vector>

namespace zarvelin::testing {

class RecordingBrowser final : public TDesktop {
public:
  void OpenWebUrl(const std::string &url) override { opened.push_back(url); }
  std::vector<std::string> opened;
};

} // namespace zarvelin::testing
