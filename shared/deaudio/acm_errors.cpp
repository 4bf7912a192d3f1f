/*
 * Builds the message for a numeric result code: the caller's context goes first, then a sentence
 * from a fixed table, or one made around the number when the table has no entry.
 */
#include "shared/deaudio/acm_errors.h"

namespace zarvelin {

namespace {

// Returns null for a code without its own text, such as kError or the mixer codes; MMResultText
// relies on that to print the number instead. The strings are literals, so the pointer stays
// valid.
const char *TableText(MMResult code) {
  switch (code) {
  case mmr::kBadDeviceId:
    return "Bad device ID.";
  case mmr::kNotEnabled:
    return "Driver not enabled.";
  case mmr::kAllocated:
    return "Device already allocated.";
  case mmr::kInvalidHandle:
    return "The specified handle is invalid.";
  case mmr::kNoDriver:
    return "A suitable driver is not available to provide valid format selections.";
  case mmr::kNoMemory:
    return "The system is unable to allocate resources.";
  case mmr::kNotSupported:
    return "Function not supported.";
  case mmr::kInvalidFlag:
    return "At least one flag is invalid.";
  case mmr::kInvalidParam:
    return "At least one parameter is invalid.";
  case mmr::kHandleBusy:
    return "Device handle in use.";
  case mmr::kBadFormat:
    return "The selected audio format is not supported on this machine.";
  case mmr::kStillPlaying:
    return "Audio device is still playing.";
  case mmr::kUnprepared:
    return "Cannot perform this action on a header that has not been prepared.";
  case mmr::kSync:
    return "Device is synchronous.";
  case mmr::kAcmNotPossible:
    return "The requested operation cannot be performed.";
  case mmr::kAcmBusy:
    return "The conversion stream is already in use.";
  case mmr::kAcmUnprepared:
    return "Cannot perform this action on a header that has not been prepared.";
  default:
    return nullptr;
  }
}

} // namespace

// Code 1 with the context "Open" gives "Open", CR LF and "An unexpected error has occurred (code
// #1).". Code 0 gets no special treatment here; CheckMMResult filters it out before calling.
std::string MMResultText(MMResult code, std::string_view context) {
  std::string text;
  if (!context.empty()) {
    text.append(context);
    text.append("\r\n");
  }
  if (const char *t = TableText(code)) {
    text.append(t);
  } else {
    text.append("An unexpected error has occurred (code #");
    text.append(std::to_string(code));
    text.append(").");
  }
  return text;
}

} // namespace zarvelin
