#pragma once
// Comma text: a list of strings as one line, the form in which a radio
// group's items are written into and read from a language file.
//
// Items are separated by commas; an item that holds a blank, a control
// character, a comma or a double quote is written in double quotes with its
// quotes doubled. Reading also splits unquoted text at blanks, so "a b,c"
// reads as three items, the way the files' existing entries were written.
//
// Thread: any.
#include <string>
#include <string_view>
#include <vector>

namespace zarvelin {

std::string ToCommaText(const std::vector<std::string> &items);
std::vector<std::string> FromCommaText(std::string_view text);

} // namespace zarvelin
