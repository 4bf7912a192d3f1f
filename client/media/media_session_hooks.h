#pragma once
// TMediaSessionHooks: what the session handshakes (media_handshakes.h) ask of
// the media path: the capture control of a chat window, the drawing of the
// peer's picture, the sink of a session's socket, the recorder and player of
// the main window, and the widgets of the chat window's video panels. Every
// member does nothing by default, so the handshakes run (and are tested)
// without any media: a session then is "no camera" and silent.
//
// Thread: UI thread. StartCapture may start a capture thread that reads
// TMediaClient::CurrentVideoSocket; StopCapture returns only once that
// thread sends no more.
#include "shared/protocol/media_session_records.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zarvelin {

class TChatingForm;
class TMediaSink;
class TMySocket;

// The widgets of a chat window's video panels that the handshakes write, as
// values: the media path's panel shows them (PanelChanged).
struct TChatMediaPanel {
  bool Label3Visible = false; // the accept link
  std::string Label3Text;
  bool Label15Visible = false; // refuse, cancel or end
  std::string Label15Text;
  int Label15Left = 12;
  std::string Label14Text;    // "本地网络速度：" + the rate
  bool Label4Visible = false; // the big-picture link
  // The peer's picture (videoPanel): hidden until the session's first chunk.
  bool VideoPanelVisible = false;
  bool operator==(const TChatMediaPanel &) const = default;
};

class TMediaSessionHooks {
public:
  virtual ~TMediaSessionHooks() = default;

  // ---- video ----
  // A video session is being created in `form`: the capture control on
  // its camera panel (microphone off, width 160 with `smallPicture`, else
  // 320, frames bound to the window), when it has none yet. False when
  // there is no usable camera layer: the session then runs without sending
  // pictures.
  virtual bool PrepareCapture(TChatingForm &, bool /*smallPicture*/) { return false; }
  // The capture's device from the device settings, its width, its header
  // read, the control shown at 160 x 120 and capture started. The capture
  // header, or nothing without a camera (the control then hidden).
  virtual std::optional<std::array<std::uint8_t, kCaptureHeaderSize>>
  StartCapture(TChatingForm &, bool /*smallPicture*/) {
    return std::nullopt;
  }
  // Capture stopped: no frame goes out once this returns.
  virtual void StopCapture(TChatingForm &) {}
  // The peer's picture is drawn into the window's videoPanel from now on,
  // and no more.
  virtual void StartVideoReceiving(TChatingForm &) {}
  virtual void StopVideoReceiving(TChatingForm &) {}
  // The separate big-picture window of `form`, when open, closes.
  virtual void CloseVideoWindow(TChatingForm &) {}

  // ---- sockets ----
  // Where the arrivals of a session's socket go (video or voice); nullptr:
  // nowhere. Asked once, when the socket is made.
  virtual TMediaSink *SinkFor(TChatingForm &, bool /*video*/) { return nullptr; }

  // ---- voice ----
  // The microphone becomes the recording source.
  virtual void SelectMicrophone() {}
  // The window's volume controls, and their mixer handle closed.
  virtual void SetupVolumeControls(TChatingForm &) {}
  virtual void CloseMixer(TChatingForm &) {}
  // The main window's recorder and player started unless running; each
  // says whether it runs.
  struct VoiceOpen {
    bool RecorderOk = true;
    bool PlayerOk = true;
  };
  virtual VoiceOpen OpenVoice() { return {}; }
  // Both stopped: no voice or video session is active any more.
  virtual void CloseVoice() {}

  // ---- widgets ----
  virtual void PanelChanged(TChatingForm &, const TChatMediaPanel &) {}
};

} // namespace zarvelin
