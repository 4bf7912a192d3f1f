/*
 * Connects one recorder and one player to the active sessions. Recorded buffers arrive through the
 * recorder's event and fan out to session sockets; received blocks are checked, written to the
 * player and counted as played or dropped. StartRecorder and StartPlayer must succeed before sound
 * flows, and SessionStopped closes both devices once no session is active. Device errors are
 * caught and logged here, so callers see a bool or a counter.
 */
#include "client/media/voice_path.h"

#include <QDebug>

#include <exception>

#include "client/media/my_socket.h"
#include "shared/base/record.h"
#include "shared/deaudio/audio_io.h"
#include "shared/deaudio/wave_format.h"

namespace zarvelin {

TVoicePath::TVoicePath(AudioBackend &backend, UiDispatcher &dispatcher, TVoiceSessionList &sessions)
    : sessions_(sessions), recorder_(std::make_unique<TdeAudioIn>(backend, dispatcher)),
      player_(std::make_unique<TdeAudioOut>(backend, dispatcher)) {
  const TdeWaveFormat gsm = TdeWaveFormat::Gsm610(kSamplesPerSec);
  recorder_->SetAutoOpen(false);
  recorder_->SetFormat(gsm);
  recorder_->SetDeviceId(kDefaultDevice);
  recorder_->SetBufferSize(kRecordBufferSize);
  // The handler captures this, so the recorder must not raise the event after this object is gone;
  // the destructor's Stop() comes first for that reason.
  recorder_->OnAudioRecorded = [this](TdeAudioComponent *, const std::uint8_t *data,
                                      std::uint32_t size) { Deliver(std::span(data, size)); };
  player_->SetAutoOpen(false);
  player_->SetFormat(gsm);
  player_->SetDeviceId(kDefaultDevice);
}

TVoicePath::~TVoicePath() {
  Stop();
}

namespace {

bool OpenQuietly(TdeAudioIO &component, const char *what) {
  if (component.Active()) {
    return true;
  }
  try {
    component.Open();
  } catch (const std::exception &e) {
    qDebug() << "voice: opening the" << what << "failed:" << e.what();
  }
  // Asks the component again instead of trusting a quiet return, so an Open() that neither throws
  // nor activates still gives false.
  return component.Active();
}

void CloseQuietly(TdeAudioIO &component, const char *what) {
  // An exception must not leave here: the destructor runs this through Stop(), and a failing
  // player would keep the recorder from being closed.
  try {
    component.Close();
  } catch (const std::exception &e) {
    qDebug() << "voice: closing the" << what << "failed:" << e.what();
  }
}

} // namespace

bool TVoicePath::StartRecorder() {
  return OpenQuietly(*recorder_, "recorder");
}

bool TVoicePath::StartPlayer() {
  return OpenQuietly(*player_, "player");
}

bool TVoicePath::RecorderActive() const {
  return recorder_->Active();
}

bool TVoicePath::PlayerActive() const {
  return player_->Active();
}

void TVoicePath::Stop() {
  CloseQuietly(*player_, "player");
  CloseQuietly(*recorder_, "recorder");
}

void TVoicePath::SessionStopped() {
  // The ending session must already count as inactive when this runs, or the devices stay open.
  if (!sessions_.AnyActive()) {
    Stop();
  }
}

void TVoicePath::Deliver(std::span<const std::uint8_t> buffer) {
  // 1000 bytes pass, 1001 are dropped whole, without touching blocksDropped_.
  if (buffer.size() > kMaxDelivery) {
    return;
  }
  // Voice sessions first, then video sessions, each under its registry's
  // lock; a failed send loses that block for that peer only.
  for (const TVoiceSessionKind kind : {TVoiceSessionKind::Voice, TVoiceSessionKind::Video}) {
    sessions_.ForEachActiveSocket(kind, [&](TMySocket &socket) { socket.SendAudio(buffer); });
  }
}

void TVoicePath::HandleAudioBlock(std::span<const std::uint8_t> block) {
  if (!player_->Active() || block.size() < kBlockHead) {
    ++blocksDropped_;
    return;
  }
  const std::int32_t sender = ReadInt32(block, 0);
  const std::int32_t length = ReadInt32(block, 4);
  // The data the datagram carried: the code byte, the sender and the
  // length come before it.
  const std::size_t carried = block.size() - kBlockHead;
  // A 108-byte block carries 100 data bytes, so a length of 101 is dropped, while 60 plays the
  // first 60. Testing length < 1 first keeps the cast to size_t from turning a negative into a
  // huge value.
  if (length < 1 || length > kMaxBlockLength || static_cast<std::size_t>(length) > carried ||
      !sessions_.PeerHasVoice(sender)) {
    ++blocksDropped_;
    return;
  }
  const auto data = block.subspan(kBlockHead, static_cast<std::size_t>(length));
  try {
    player_->WriteBuffer(data.data(), static_cast<std::uint32_t>(data.size()));
  } catch (const std::exception &e) {
    qDebug() << "voice: playing a block failed:" << e.what();
    ++blocksDropped_;
    return;
  }
  ++blocksPlayed_;
  if (OnBlockPlayed) {
    OnBlockPlayed(data);
  }
}

} // namespace zarvelin
