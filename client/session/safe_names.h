#pragma once
// Checks on names and addresses that come from the server before the client
// acts on them.
//
// Thread: pure functions, any thread.
#include <string_view>

namespace zarvelin {

// True for an http or https address with a host: the scheme (any letter
// case), "://", at least one character, and no blank or control character
// anywhere. Only such addresses are opened in the desktop's browser;
// "file:", local paths and every other scheme are refused.
bool IsWebAddress(std::string_view url);

// True for a picture name the client may use as a file name under
// UserPicture/: 1 to 20 characters of ASCII letters, digits, '_' and '-'.
// A name that fails shows the default picture instead.
bool IsSafePictureName(std::string_view name);

} // namespace zarvelin
