#pragma once
// Result codes of the audio device and conversion layers, the exception
// classes of the audio components and the text table that turns a result
// code into an exception (CheckMMResult).
//
// The numbers are the ones the components have always reported, so texts and
// codes stay the same whichever backend produced them.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zarvelin {

using MMResult = std::uint32_t;

namespace mmr {
inline constexpr MMResult kNoError = 0;
inline constexpr MMResult kError = 1;
inline constexpr MMResult kBadDeviceId = 2;
inline constexpr MMResult kNotEnabled = 3;
inline constexpr MMResult kAllocated = 4;
inline constexpr MMResult kInvalidHandle = 5;
inline constexpr MMResult kNoDriver = 6;
inline constexpr MMResult kNoMemory = 7;
inline constexpr MMResult kNotSupported = 8;
inline constexpr MMResult kInvalidFlag = 10;
inline constexpr MMResult kInvalidParam = 11;
inline constexpr MMResult kHandleBusy = 12;
inline constexpr MMResult kBadFormat = 32;
inline constexpr MMResult kStillPlaying = 33;
inline constexpr MMResult kUnprepared = 34;
inline constexpr MMResult kSync = 35;
inline constexpr MMResult kAcmNotPossible = 512;
inline constexpr MMResult kAcmBusy = 513;
inline constexpr MMResult kAcmUnprepared = 514;
inline constexpr MMResult kMixerInvalidLine = 1024;
inline constexpr MMResult kMixerInvalidControl = 1025;
inline constexpr MMResult kMixerInvalidValue = 1026;
} // namespace mmr

// Base of every audio component error. Code() is the result code that caused
// it, 0 when it did not come from a device or conversion call.
class EACMError : public std::runtime_error {
public:
  explicit EACMError(const std::string &text, MMResult code = 0)
      : std::runtime_error(text), code_(code) {}
  MMResult Code() const { return code_; }

private:
  MMResult code_;
};
class EACMCodecError : public EACMError {
public:
  using EACMError::EACMError;
};
class EACMConversionError : public EACMError {
public:
  using EACMError::EACMError;
};
class EACMAudioIOError : public EACMError {
public:
  using EACMError::EACMError;
};
class EACMAudioInError : public EACMAudioIOError {
public:
  using EACMAudioIOError::EACMAudioIOError;
};
class EACMAudioOutError : public EACMAudioIOError {
public:
  using EACMAudioIOError::EACMAudioIOError;
};

// The text for `code`: the table's text with the context and CR LF in front
// (nothing in front when the context is empty).
std::string MMResultText(MMResult code, std::string_view context);

// Returns when `code` is 0; otherwise throws E with MMResultText.
template <class E> void CheckMMResult(MMResult code, std::string_view context = {}) {
  if (code != mmr::kNoError) {
    throw E(MMResultText(code, context), code);
  }
}

} // namespace zarvelin
