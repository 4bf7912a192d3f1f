#pragma once
// The voice path of one client: the main window's recorder (GSM 6.10 mono
// at 8000 Hz into 1000-byte buffers) whose every buffer goes to the socket
// of every active voice session and then of every active video session, and
// one player on the default output device that plays the voice blocks of
// every peer with a session. The first Accept opens both, the last Stop
// closes them.
//
// The sessions are reached through TVoiceSessionList, which the media
// context implements over its registries.
//
// Thread: UI thread (the audio components hand their buffers to it). The
// sockets' SendAudio may be called from here while the sessions' capture
// threads send video on the same sockets.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

namespace zarvelin {

class AudioBackend;
class TMySocket;
class TdeAudioIn;
class TdeAudioOut;
class UiDispatcher;

enum class TVoiceSessionKind { Voice, Video };

class TVoiceSessionList {
public:
  virtual ~TVoiceSessionList() = default;
  // Calls `fn` with the socket of every active session of the kind, under
  // that registry's lock.
  virtual void ForEachActiveSocket(TVoiceSessionKind kind,
                                   const std::function<void(TMySocket &)> &fn) = 0;
  // Whether `peerId` has a voice session, else a video session, whose chat
  // window exists: its blocks are played.
  virtual bool PeerHasVoice(std::int32_t peerId) = 0;
  // Whether any voice or video session is still active.
  virtual bool AnyActive() = 0;
};

class TVoicePath {
public:
  static constexpr std::uint32_t kSamplesPerSec = 8000;
  static constexpr std::uint32_t kRecordBufferSize = 1000;
  // The largest delivery that is sent; larger ones are dropped.
  static constexpr std::size_t kMaxDelivery = 1000;
  // A block's Length: 1 to this many bytes.
  static constexpr std::int32_t kMaxBlockLength = 1004;
  // Sender id and length in front of the data.
  static constexpr std::size_t kBlockHead = 8;
  // The wave mapper: the default device.
  static constexpr std::uint8_t kDefaultDevice = 255;

  TVoicePath(AudioBackend &backend, UiDispatcher &dispatcher, TVoiceSessionList &sessions);
  ~TVoicePath();
  TVoicePath(const TVoicePath &) = delete;
  TVoicePath &operator=(const TVoicePath &) = delete;

  // Accept: opens the recorder unless it runs; false when the device could
  // not be opened (the session writes its error line).
  bool StartRecorder();
  // Accept: opens the player unless it runs; false on a failed open.
  bool StartPlayer();
  bool RecorderActive() const;
  bool PlayerActive() const;
  // Closes both (also when they were not open).
  void Stop();
  // The last Stop: closes both when no voice or video session is active.
  void SessionStopped();

  // One recorded buffer (the recorder's event; public for tests): at most
  // kMaxDelivery bytes go unchanged to SendAudio of every active voice
  // session's socket, then of every active video session's.
  void Deliver(std::span<const std::uint8_t> buffer);

  // The first 1012 body bytes of a 158 (sender, Length, data) as the
  // socket's sink hands them: played when the player is active, Length is
  // 1..1004 and no more than the data the datagram carried, and the sender
  // has a session.
  void HandleAudioBlock(std::span<const std::uint8_t> block);

  TdeAudioIn &Recorder() { return *recorder_; }
  TdeAudioOut &Player() { return *player_; }
  // Told every block written to the player (level meters, tests).
  std::function<void(std::span<const std::uint8_t>)> OnBlockPlayed;

  std::uint64_t BlocksPlayed() const { return blocksPlayed_; }
  std::uint64_t BlocksDropped() const { return blocksDropped_; }

private:
  TVoiceSessionList &sessions_;
  std::unique_ptr<TdeAudioIn> recorder_;
  std::unique_ptr<TdeAudioOut> player_;
  std::uint64_t blocksPlayed_ = 0;
  std::uint64_t blocksDropped_ = 0;
};

} // namespace zarvelin
