#pragma once
// What the media-file player does, without a widget: opens a file or CD
// track through MediaFileSource, hands the page the output picture header
// and the sound format, and plays it on two streaming threads, one for the
// video frames (scaled nearest-neighbour into the fixed output buffer) and
// one for the sound (converted to PCM mono 11025 Hz 16-bit, and played out
// loud through the audio device layer when the player is paced and has a
// backend). A file that cannot be rendered gives a debug line
// `brannow: cannot render "<name>": <reason>`.
//
// Thread: every member on the control's thread. OpenFile only prepares:
// the run is a posted call (it starts after OpenFile has returned), and the
// streaming threads raise OnVideoData and OnAudioData themselves. The end
// of both streams is posted back to the control's thread as OnCloseVideo,
// raised once. Stop, a new OpenFile and the destructor wake and join both
// threads, so nothing is raised after they return.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "controls/axframe/ax_types.h"
#include "controls/brannow/media_file_source.h"
#include "controls/brannow/midi_synth.h"
#include "controls/brannow/sound_out.h"
#include "shared/base/ui_dispatcher.h"
#include "shared/deaudio/audio_convertor.h"
#include "shared/media/bitmap_info_header.h"

namespace zarvelin {

struct ZVPlayFileEvents {
  // Control's thread; a failure ends OpenFile with false.
  std::function<ax::HRESULT(const std::uint8_t *header)> onBitmapInfoHead;
  // Control's thread; the result is ignored.
  std::function<ax::HRESULT(const std::uint8_t *format)> onAudioHead;
  // Video streaming thread.
  std::function<void(const std::uint8_t *data, std::int32_t length)> onVideoData;
  // Sound streaming thread.
  std::function<void(const std::uint8_t *data, std::int32_t length)> onAudioData;
  // Control's thread, once per played file.
  std::function<void()> onCloseVideo;
  // Video streaming thread: the scaled picture, for the video window.
  std::function<void(const std::uint8_t *bgrBottomUp, int width, int height)> onFrameShown;
  // Control's thread: whether the file plays with the video window.
  std::function<void(bool attached)> onVideoWindow;
};

// The output size rule: larger than 320 x 240 in either direction gives
// exactly 320 x 240, else the input size.
void OutputSizeFor(int inWidth, int inHeight, int &outWidth, int &outHeight);

class ZVPlayFileCore {
public:
  // The output buffer: one 640 x 480 24-bit picture.
  static constexpr std::size_t kOutputBufferSize = 921600;
  static constexpr int kMaxOutputWidth = 320;
  static constexpr int kMaxOutputHeight = 240;

  // `paced`: frames and sound follow each stream's clock; otherwise they go
  // out as fast as the page takes them (tests, benchmark). `audio`: where a
  // paced player plays the sound out loud (null: not heard). `cdDevice`:
  // the drive or image that .cda stubs play from (empty: the default
  // drive).
  ZVPlayFileCore(UiDispatcher &dispatcher, ZVPlayFileEvents events, bool paced = true,
                 AudioBackend *audio = nullptr, std::string cdDevice = {});
  ~ZVPlayFileCore();
  ZVPlayFileCore(const ZVPlayFileCore &) = delete;
  ZVPlayFileCore &operator=(const ZVPlayFileCore &) = delete;

  bool OpenFile(const std::string &fileName);
  void Stop();
  // Stop, and the MIDI synth goes too.
  void DestroyActive();
  void SetPaced(bool paced) { paced_ = paced; }
  // Bytes read from the playing file so far (any thread).
  std::uint64_t FileBytesRead() const;

  // Whether the last file opened plays with the video window.
  bool VideoWindowAttached() const { return windowAttached_; }
  const std::uint8_t *OutputHeader() const { return outputHeaderBytes_; }
  const std::uint8_t *OutputBuffer() const { return output_.get(); }
  bool Playing() const { return !threads_.empty(); }

private:
  void RunGraph(std::uint64_t generation);
  void VideoThread(std::uint64_t generation);
  void AudioThread(std::uint64_t generation);
  void StreamEnded(std::uint64_t generation);
  // Waits until `dueMicros` after the run started; false when stopping.
  bool WaitUntil(double dueMicros);

  UiDispatcher &dispatcher_;
  ZVPlayFileEvents events_;
  bool paced_;
  AudioBackend *audio_;
  std::string cdDevice_;
  // Made on the first MIDI file; kept until DestroyActive. Declared before
  // the source, whose MIDI player uses it.
  std::unique_ptr<MidiSynth> synth_;
  std::unique_ptr<MediaFileSource> source_;
  std::shared_ptr<std::atomic<std::uint64_t>> bytesRead_;
  std::unique_ptr<TdeAudioConvertor> convertor_;
  std::unique_ptr<std::uint8_t[]> output_;
  TBitmapInfoHeader outputHeader_{};
  std::uint8_t outputHeaderBytes_[kBitmapInfoHeaderSize] = {};
  std::array<std::uint8_t, 20> audioFormat_{};
  bool windowAttached_ = true;

  std::uint64_t generation_ = 0;
  std::vector<std::thread> threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int running_ = 0;              // streams still playing; under mu_
  SoundOut *soundOut_ = nullptr; // the sound thread's, while open; under mu_
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

} // namespace zarvelin
