#pragma once

// Our UTF-8 std::string text as Qt text and back, for the widgets.

#include <QString>

#include <string>

namespace zarvelin {

inline QString Q(const std::string &utf8) {
  return QString::fromStdString(utf8);
}

inline std::string S(const QString &text) {
  return text.toStdString();
}

} // namespace zarvelin
