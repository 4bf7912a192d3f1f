#pragma once
// TMediaPathHooks: the media path behind one client's sessions. It puts a
// capture source on each chat window's camera panel and sends its frames
// through the current video socket (TVideoSender), reassembles, decodes
// and draws the peer's frames into the window's videoPanel with the rate in
// LblFPS (one TVideoReceiver per window that receives), runs the main
// window's recorder and player (TVoicePath) over the client's voice and
// video sessions, and shows the sessions' panel state in the window's
// video panels.
//
// The camera: the capture control on the camera layer (the camera that the
// setup wizard chose in Videoandaudio.ini; ZARVELIN_CAMERA=fake picks the
// fake camera). Without a camera no picture is sent.
//
// Lifetime: built before the TMediaClient it serves and freed after it
// (the sessions' sockets keep the sinks this hands out). Attach binds the
// media client once it exists.
//
// Thread: UI thread; the capture sources' frames go out on their capture
// threads through TVideoSender.
#include "client/media/media_session_hooks.h"
#include "client/media/voice_path.h"
#include "shared/base/clock.h"
#include "shared/protocol/media_datagrams.h"

#include <QObject>
#include <QPointer>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

class QWidget;

namespace zarvelin {

class AudioBackend;
class CameraBackend;
class TCaptureSource;
class TChatingForm;
class TMediaClient;
class TVideoReceiver;
class TVideoSender;
class UiDispatcher;

struct TMediaPathDeps {
  UiDispatcher *Ui = nullptr;    // required
  AudioBackend *Audio = nullptr; // null: the default devices
  const Clock *Time = nullptr;   // the rate meter's clock; null: the system clock
  // Makes a window's capture source as a child of `parent` (its camera
  // panel); empty: DefaultCaptureSource on Camera.
  std::function<std::unique_ptr<TCaptureSource>(QWidget *parent)> MakeCapture;
  // The capture control's camera layer; null: the process's
  // (DefaultCameraBackend).
  CameraBackend *Camera = nullptr;
  // Makes the microphone the recording source (the main window's mixer);
  // empty: nothing is chosen.
  std::function<void()> SelectMicrophone;
};

// The capture control on `camera` (null: the process's camera layer).
std::unique_ptr<TCaptureSource> DefaultCaptureSource(QWidget *parent,
                                                     CameraBackend *camera = nullptr);

class TMediaPathHooks final : public TMediaSessionHooks, private TVoiceSessionList {
public:
  explicit TMediaPathHooks(TMediaPathDeps deps);
  ~TMediaPathHooks() override;
  TMediaPathHooks(const TMediaPathHooks &) = delete;
  TMediaPathHooks &operator=(const TMediaPathHooks &) = delete;

  // The media client whose sessions and codec this path serves.
  void Attach(TMediaClient &media);

  bool PrepareCapture(TChatingForm &form, bool smallPicture) override;
  std::optional<std::array<std::uint8_t, kCaptureHeaderSize>>
  StartCapture(TChatingForm &form, bool smallPicture) override;
  void StopCapture(TChatingForm &form) override;
  void StartVideoReceiving(TChatingForm &form) override;
  void StopVideoReceiving(TChatingForm &form) override;
  void CloseVideoWindow(TChatingForm &form) override;
  void SetupVolumeControls(TChatingForm &form) override;
  void CloseMixer(TChatingForm &form) override;
  void SelectMicrophone() override;
  TMediaSink *SinkFor(TChatingForm &form, bool video) override;
  VoiceOpen OpenVoice() override;
  void CloseVoice() override;
  void PanelChanged(TChatingForm &form, const TChatMediaPanel &panel) override;

  // For tests and pictures of a call.
  TVoicePath &Voice() { return *voice_; }
  const TVideoReceiver *Receiver(const TChatingForm *form) const;
  TCaptureSource *Capture(const TChatingForm *form) const;
  const TVideoSender *Sender() const { return sender_.get(); }

private:
  class Sink;
  class CodecDecoder;
  struct Window;

  Window &WindowOf(TChatingForm &form);
  void HandleVideoChunk(TChatingForm &form, const TVideoChunkHeader &header,
                        std::span<const std::uint8_t> data);

  // TVoiceSessionList over the media client's registries.
  void ForEachActiveSocket(TVoiceSessionKind kind,
                           const std::function<void(TMySocket &)> &fn) override;
  bool PeerHasVoice(std::int32_t peerId) override;
  bool AnyActive() override;

  TMediaPathDeps deps_;
  TMediaClient *media_ = nullptr;
  std::unique_ptr<TVoicePath> voice_;
  std::unique_ptr<TVideoSender> sender_;
  TCaptureSource *senderCapture_ = nullptr; // the capture bound to sender_
  std::int32_t senderOwnId_ = 0;
  std::map<const TChatingForm *, std::unique_ptr<Window>> windows_;
  // Every sink handed out: the sockets keep them until the end.
  std::vector<std::unique_ptr<Sink>> sinks_;
  std::unique_ptr<QObject> context_; // window-destroyed connections die with it
};

} // namespace zarvelin
