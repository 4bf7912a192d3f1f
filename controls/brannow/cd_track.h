#pragma once
// CD audio tracks through libcdio-paranoia: a cdda:// address or a .cda
// stub names the track; the drive is a block device or a .cue/.toc image
// (libcdio opens images as drives). Audio tracks only, read in paranoia's
// full mode (failed reads may be skipped) to the track's last sector, as
// 44100 Hz stereo 16-bit.
//
// Thread: OpenCdTrack on the control's thread; the sound reader opens the
// drive again on the sound streaming thread. libcdio's log goes to qDebug.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "controls/brannow/media_file_source.h"

namespace zarvelin {

struct CdTrackAddress {
  std::string device; // absolute path; empty: the default drive
  int track = 0;
  // From a .cda stub: the track's first sector on the disc it was made for.
  std::optional<std::uint32_t> startSector;
};

// "cdda://DEVICE/TRACK" or "cdda://TRACK" (the default drive): DEVICE an
// absolute path, TRACK 1 to 99 in digits after the last "/".
bool ParseCdAddress(const std::string &name, CdTrackAddress &out, std::string *error);

// The 44-byte RIFF "CDDA" stub: track at 0x16, first sector at 0x1C. The
// device is left empty.
inline constexpr std::size_t kCdaStubBytes = 44;
bool ParseCdaStub(const std::uint8_t *data, std::size_t size, CdTrackAddress &out,
                  std::string *error);

// Opens the track; `missing` when the drive or image does not exist.
std::unique_ptr<MediaSourceImpl> OpenCdTrack(const CdTrackAddress &address, MediaProbe &probe,
                                             std::string *error, bool *missing);

} // namespace zarvelin
