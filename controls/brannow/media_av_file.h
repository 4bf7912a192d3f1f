#pragma once
// Files that FFmpeg's libraries decode. We open the file ourselves and hand
// its bytes in through a custom AVIOContext; the file's name is only a hint
// for the probe. Every nested open is refused (io_open) and no protocol is
// allowed (protocol_whitelist), so a playlist or concat list never reaches
// another file or the network. The probe is bounded (probesize 5,000,000,
// analyzeduration 5 s). The best video stream (not an attached picture) and
// the best sound stream count once their first frame decodes.
//
// Each reader opens and probes the bytes again (same stream index, codec
// checked), so the video and sound threads have demuxers of their own.
//
// Thread: see MediaFileSource. FFmpeg's log lines (warnings and up) go to
// qDebug from whichever thread logs them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "controls/brannow/media_file_source.h"

namespace zarvelin {

// Where the bytes come from: a file we opened, or memory (the fuzz target).
class AvByteSource {
public:
  virtual ~AvByteSource() = default;
  virtual std::int64_t Size() const = 0;
  // Up to `size` bytes at `pos`; 0 at the end, < 0 on a read error.
  virtual int ReadAt(std::int64_t pos, std::uint8_t *buf, int size) = 0;
};
using AvByteSourceFactory = std::function<std::unique_ptr<AvByteSource>(std::string *error)>;

// A file opened read-only; null (with a reason) when it cannot be opened.
std::unique_ptr<AvByteSource> OpenAvFileBytes(const std::string &path, std::string *error);
// Bytes in memory, which must outlive the source.
std::unique_ptr<AvByteSource> AvMemoryBytes(const std::uint8_t *data, std::size_t size);

// Decoder threads for playback and for the benchmark's baseline: 0,
// libavcodec's own choice.
inline constexpr int kMediaDecoderThreads = 0;

// Opens the bytes that `bytes` makes; `hint` names them for the probe.
std::unique_ptr<MediaSourceImpl> OpenAvMedia(AvByteSourceFactory bytes, const std::string &hint,
                                             std::shared_ptr<std::atomic<std::uint64_t>> counter,
                                             MediaProbe &probe, std::string *error);

// Sends FFmpeg's warnings and errors to qDebug (once per process).
void RouteAvLogToDebug();

} // namespace zarvelin
