#pragma once
// What the media-file player plays from: an AVI or WAV file opened by our
// own readers, its video frames decoded to 24-bit pictures and its sound
// decoded to PCM at the file's rate. Anything else cannot be rendered.
//
// Thread: Open on the control's thread; afterwards the video part
// (DecodeVideoFrame) belongs to the video streaming thread and the sound
// part (NextAudioBlock) to the sound streaming thread. The two parts share
// only the file, which is read with positioned reads.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shared/deaudio/gsm_codec.h"
#include "shared/deaudio/pcm_convert.h"
#include "shared/media/avi_file.h"
#include "shared/media/bitmap_info_header.h"
#include "shared/media/xvid_codec.h"

namespace zarvelin {

class MediaFileSource {
public:
  MediaFileSource();
  ~MediaFileSource();

  // Opens `path` (an AVI or WAV file, told apart by content). False with a
  // reason when it is neither or cannot be rendered.
  bool Open(const std::filesystem::path &path, std::string *error = nullptr);

  bool HasVideo() const { return hasVideo_; }
  // The input picture header: the stream's size, 24 bits, bottom-up.
  const TBitmapInfoHeader &InputHeader() const { return input_; }
  std::size_t VideoFrames() const;
  // Microseconds per frame from the stream's scale and rate.
  double FrameMicros() const { return frameMicros_; }
  // Decodes frame `index`: a bottom-up picture of the input size, rows of
  // width x 3 bytes, valid until the next call. nullptr when the frame is
  // dropped (short, undecodable, or the decoder gave no picture).
  const std::uint8_t *DecodeVideoFrame(std::size_t index);

  bool HasAudio() const { return hasAudio_; }
  // The decoded sound's format: the 18-byte header and two more bytes.
  const std::array<std::uint8_t, 20> &AudioFormat() const { return audioFormat_; }
  const PcmSpec &AudioSpec() const { return pcm_; }
  // The next block of decoded PCM (100 ms at the file's rate, the last one
  // shorter). False at the end.
  bool NextAudioBlock(std::vector<std::uint8_t> &out);

private:
  bool OpenAvi(std::unique_ptr<AviByteSource> src, std::string *error);
  bool OpenWav(const std::filesystem::path &path, std::string *error);
  bool SetAudio(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                const std::vector<std::uint8_t> &format, std::string *error);
  // Appends what the next sound sample decodes to; false at the end.
  bool FillAudio();

  AviReader avi_;
  bool isAvi_ = false;
  bool hasVideo_ = false;
  bool hasAudio_ = false;

  // Video.
  int videoStream_ = -1;
  AviVideoCodec codec_ = AviVideoCodec::None;
  TBitmapInfoHeader input_{};
  double frameMicros_ = 40000;
  std::unique_ptr<TZarvelinXVIDClass> xvid_;
  std::vector<std::uint8_t> sample_;
  std::vector<std::uint8_t> picture_;

  // Sound.
  int audioStream_ = -1;
  bool gsm_ = false;
  PcmSpec pcm_{};
  std::array<std::uint8_t, 20> audioFormat_{};
  std::size_t nextAudioSample_ = 0;
  std::vector<std::uint8_t> wavData_; // a WAV file's whole data chunk
  std::size_t wavPos_ = 0;
  std::vector<std::uint8_t> audioSample_;
  std::vector<std::uint8_t> pending_; // decoded, not yet handed out
  std::size_t pendingPos_ = 0;
  std::unique_ptr<TdeCodec> gsmCodec_;
};

} // namespace zarvelin
