#pragma once
// The web visitor's voice and video sessions: one session in total with one
// messenger user, its TCP control records (159-166), the A/V window, camera
// capture and XviD encoding, reassembly, decoding and display of the peer's
// video, and the microphone and speaker of the voice path.
//
// Threads:
// - hub thread: every control record, the page's calls, the window's labels
//   and close, microphone buffers, and everything that touches the window;
// - UDP receive thread: AudioBlock and VideoChunk (reassembly and decoding;
//   pictures and voice are handed to the hub to be shown and played);
// - the camera's capture thread: VideoCapVideoStream (encode and send).
// The codec is held by shared_ptr under a mutex: an encode or a decode
// keeps its reference, and Stop stops the capture (joining its thread)
// before it closes the codec.
#include <QImage>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "controls/quillet/quillet_module.h"
#include "controls/quillet/quillet_sessions.h"
#include "controls/quillet/quillet_transport.h"
#include "shared/base/clock.h"
#include "shared/media/xvid_codec.h"
#include "shared/platform/camera_device.h"

class QWidget;

namespace zarvelin {
class AudioBackend;
class MixerBackend;
} // namespace zarvelin

namespace zarvelin::quillet {

class TMainForm;

inline constexpr std::string_view kOpenWaveInFailedVoice = "打开录音设备失败！";
inline constexpr std::string_view kOpenWaveOutFailedVoice = "打开播放设备失败！";
inline constexpr std::string_view kOpenWaveInFailedVideo = "打开录音失败！";
inline constexpr std::string_view kOpenWaveOutFailedVideo = "打开放音失败！";
inline constexpr std::string_view kOpenCameraFailed = "打开视频设备失败！";

// The devices the sessions use; null: the system's.
struct QuilletAvDevices {
  AudioBackend *audio = nullptr;
  MixerBackend *mixer = nullptr;
  CameraBackend *camera = nullptr;
  // The codec's settings; unset: Quillet's, with the module's lib/ folder.
  std::optional<XvidConfig> xvid;
};

// What a voice and a video session both hold, over the module's list
// entry they are kept in.
template <class HandShake> class TQuilletAvSession : public HandShake {
public:
  bool Invited = false;
  std::string PeerName;
  std::string SessionId;
  std::atomic<bool> Active{false};
  std::shared_ptr<TMySocket> Socket;
};

// One voice session (Quillet's TAudioHandShake).
class TQuilletAudioSession final : public TQuilletAvSession<TAudioHandShake> {};

// One video session (Quillet's TVideoHandShake), with the reassembly state
// of the peer's video (UDP receive thread).
class TQuilletVideoSession final : public TQuilletAvSession<TVideoHandShake> {
public:
  std::mutex FrameMu;
  std::int32_t FrameNumber = -1;
  std::int32_t LastIndex = 0;
  std::size_t Written = 0;
  std::vector<std::uint8_t> Frame;
};

class TQuilletAvSessions final : public QuilletAvSessions {
public:
  static constexpr int kWidth = 160;
  static constexpr int kHeight = 120;
  static constexpr Millis kMinFrameGapMs = 100;
  static constexpr Millis kKeyFlagGapMs = 3000;
  static constexpr int kQuantizer = 5;
  static constexpr std::uint32_t kMaxMicBuffer = 1000;
  // Microseconds per frame asked of the camera: 5 frames per second.
  static constexpr int kCaptureFrameUs = 200000;

  // `endFiles` ends every file transfer (the other half). The module is
  // found through CurrentModule(): the sessions are made while the module
  // is being built.
  explicit TQuilletAvSessions(std::function<void()> endFiles, QuilletAvDevices devices = {});
  ~TQuilletAvSessions() override;

  // ---- QuilletAvSessions (hub thread) ----
  void InvitedAudio(std::int32_t peer, const std::string &peerName,
                    std::span<const std::uint8_t> invite) override;
  void InvitedVideo(std::int32_t peer, const std::string &peerName,
                    std::span<const std::uint8_t> invite) override;
  void AudioReply(std::int32_t sender, std::span<const std::uint8_t> reply) override;
  void AudioCancel(std::int32_t sender) override;
  void AudioStop(std::int32_t sender) override;
  void VideoReply(std::int32_t sender, std::span<const std::uint8_t> reply) override;
  void VideoCancel(std::int32_t sender) override;
  void VideoStop(std::int32_t sender) override;
  void OpenAudio(std::int32_t peer, const std::string &peerName) override;
  void OpenVideo(std::int32_t peer, const std::string &peerName) override;
  void EndAll() override;
  // ---- UDP receive thread ----
  void AudioBlock(std::span<const std::uint8_t> datagram) override;
  void VideoChunk(std::span<const std::uint8_t> datagram) override;

  // The A/V window for the hub's 5122 (hub thread).
  std::unique_ptr<QWidget> MakeWindow();
  // The window of the current generation, or null (hub thread).
  TMainForm *Window() const;

  // ---- Window handlers (hub thread) ----
  void Label3Click();
  void Label4Click();
  void FormClose();
  void AudioRecorded(const std::uint8_t *data, std::uint32_t size);
  // 5123: the display's format, then capture from the configured camera.
  void StartCapture();
  // ---- Capture thread ----
  void VideoCapVideoStream(const CameraFrame &frame);

  // ---- State ----
  std::shared_ptr<TQuilletAudioSession> FindAudioSessionByPeer(std::int32_t peer) const;
  std::shared_ptr<TQuilletVideoSession> FindVideoSessionByPeer(std::int32_t peer) const;
  bool HasMixerDevice() const;
  std::int32_t CurrentAvPeer() const { return currentPeer_.load(); }
  bool CodecOpen() const;
  bool Capturing() const;
  // Frames the capture thread handed to the handler (tests).
  std::uint64_t CaptureCalls() const { return captureCalls_.load(); }

private:
  struct Endpoints {
    UdpEndpointText lan;
    UdpEndpointText pub;
  };
  QuilletModule *Module() const;
  void SendTcp(std::uint8_t code, const std::vector<std::uint8_t> &body);
  void EndOthers();

  // Voice and video sessions go through the same steps with their own
  // records, command codes and lists: the steps are written once over the
  // session type S (TQuilletAudioSession or TQuilletVideoSession), and
  // Kind<S> (specialised in the source file, where every step is
  // instantiated) names what differs.
  template <class S> struct Kind;
  template <class R> static Endpoints PeerEnds(const R &record);
  template <class S> std::vector<std::shared_ptr<S>> List() const;
  template <class S> std::shared_ptr<S> FindByPeer(std::int32_t peer) const;
  template <class S>
  void Invited(std::int32_t peer, const std::string &peerName,
               std::span<const std::uint8_t> invite);
  template <class S>
  std::shared_ptr<S> Create(bool invited, const Endpoints &peerEnds, const std::string &name,
                            std::int32_t peer);
  template <class S> void Replied(std::int32_t sender, std::span<const std::uint8_t> reply);
  // The shared start of an accept: null when there is no module or the
  // session is already active.
  template <class S> QuilletModule *Activate(const std::shared_ptr<S> &s);
  void Accept(const std::shared_ptr<TQuilletAudioSession> &s);
  void Accept(const std::shared_ptr<TQuilletVideoSession> &s);
  void OpenWaves(bool voice);
  template <class S> bool Remove(const S *s);
  template <class S> void Refuse(const std::shared_ptr<S> &s);
  template <class S> void Cancel(const std::shared_ptr<S> &s);
  template <class S> void Stop(const std::shared_ptr<S> &s, std::int32_t stopper);
  template <class S> void End(const std::shared_ptr<S> &s);
  template <class S> void EndEvery();
  template <class S> void CancelFrom(std::int32_t sender);
  template <class S> void StopFrom(std::int32_t sender);
  // Ends the video stream: drops the codec and packet builder, clears the
  // current peer and closes the codec.
  void CloseCodec();
  void StopCapture();
  void DecodeAndShow(const std::uint8_t *data, std::size_t length);

  std::function<void()> endFiles_;
  QuilletAvDevices devices_;

  mutable std::mutex listMu_;
  std::vector<std::shared_ptr<TQuilletAudioSession>> audio_;
  std::vector<std::shared_ptr<TQuilletVideoSession>> video_;

  // The current A/V peer, packet builder and codec (module state).
  std::atomic<std::int32_t> currentPeer_{0};
  mutable std::mutex codecMu_;
  std::shared_ptr<TZarvelinXVIDClass> codec_;
  std::shared_ptr<TMySocket> builder_;

  // Capture (hub thread starts and stops it; the handler runs on its
  // thread). The encoder's counters belong to the capture thread once
  // capture runs.
  std::unique_ptr<CameraDevice> camera_;
  std::atomic<std::int32_t> frameCounter_{0};
  std::optional<Millis> lastAccepted_;
  std::optional<Millis> lastKeyFlag_;
  std::atomic<std::uint64_t> captureCalls_{0};
  std::vector<std::uint8_t> scaled_;

  // Decoding (UDP receive thread).
  int streamWidth_ = 0;
  // Pictures waiting for the hub: the newest peer picture and preview.
  std::mutex pictureMu_;
  std::vector<std::uint8_t> peerPicture_;
  bool peerPending_ = false;
  QImage preview_;
  bool previewPending_ = false;
};

// The module's options with the real sessions and the A/V window: the
// voice/video half here, the file half where its comment says.
QuilletOptions WithQuilletSessions(QuilletOptions options, QuilletAvDevices devices = {});

} // namespace zarvelin::quillet
