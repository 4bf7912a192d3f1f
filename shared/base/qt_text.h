#pragma once

// Our UTF-8 std::string text as Qt text, for the widgets.

#include <QString>

#include <string>

namespace zarvelin {

inline QString Q(const std::string &utf8) {
  return QString::fromStdString(utf8);
}

} // namespace zarvelin
