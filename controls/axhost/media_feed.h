#pragma once
// What a page hands the frame display control while a video call runs:
// the picture header once, then every encoded frame in pages of at most
// 1024 bytes (SetVideoDate) and GSM voice blocks (SetAudioFileDate). The
// frames are a moving 320 x 240 test picture encoded by the XviD wrapper
// at 5 per second with a key frame every 10th, or the frames of an AVI
// file; the voice is a 440 Hz tone at 11025 Hz.
//
// Thread: the host's (Qt main) thread; a timer of the host's event loop
// hands out what is due.
#include <QElapsedTimer>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "controls/axframe/active_form.h"
#include "shared/deaudio/gsm_codec.h"
#include "shared/media/avi_file.h"
#include "shared/media/xvid_codec.h"

namespace zarvelin::axhost {

class MediaFeed {
public:
  static constexpr int kWidth = 320;
  static constexpr int kHeight = 240;
  static constexpr int kFramesPerSecond = 5;
  static constexpr int kKeyEvery = 10;
  static constexpr std::size_t kPageBytes = 1024;

  explicit MediaFeed(ax::IControl &control);
  ~MediaFeed();

  // Starts feeding the test picture and tone, or the frames of `aviPath`.
  // False with a reason when the control lacks the members or the file or
  // codec cannot be used.
  bool Start(const std::string &aviPath, std::string *error);
  int FramesSent() const { return frameNo_; }

private:
  void Tick();
  bool SendFrame(const std::uint8_t *data, std::size_t size, bool key);
  void SendVoiceBlock();

  ax::IControl &control_;
  std::int32_t setVideoDate_ = 0;
  std::int32_t setAudioFileDate_ = 0;
  std::vector<std::uint8_t> header_;
  std::unique_ptr<TZarvelinXVIDClass> encoder_;
  std::unique_ptr<AviReader> avi_;
  double aviFrameMs_ = 200;
  TdeCodec gsm_;
  std::vector<std::uint8_t> picture_;
  std::vector<std::uint8_t> sample_;
  int frameNo_ = 0;
  std::int64_t voiceBlocks_ = 0;
  QElapsedTimer clock_;
  QTimer timer_;
};

} // namespace zarvelin::axhost
