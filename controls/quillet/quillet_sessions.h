#pragma once
// What the web visitor's control hands to its voice, video and file
// sessions, and the entries of the module's session lists.
//
// The server link's handlers and the page's calls run on the hub's thread
// and reach the sessions only through QuilletSessions; the datagram sinks
// (AudioBlock, VideoChunk, FileChunk, FileAck) run on the UDP receive
// thread. Records are passed as they came off the wire.
#include <cstdint>
#include <span>
#include <string>

namespace zarvelin::quillet {

// The entries of the module's three session lists; the sessions derive from
// them and add and remove themselves.
class TAudioHandShake {
public:
  virtual ~TAudioHandShake() = default;
  std::int32_t PeerId = 0;
};
class TVideoHandShake {
public:
  virtual ~TVideoHandShake() = default;
  std::int32_t PeerId = 0;
};
class TTransmitFile {
public:
  virtual ~TTransmitFile() = default;
  std::int32_t PeerId = 0;
};

class QuilletSessions {
public:
  virtual ~QuilletSessions() = default;

  // ---- Hub thread: server commands ----
  // 159 and 163 from `peer`, shown as `peerName`, when not busy.
  virtual void InvitedAudio(std::int32_t peer, const std::string &peerName,
                            std::span<const std::uint8_t> invite) = 0;
  virtual void InvitedVideo(std::int32_t peer, const std::string &peerName,
                            std::span<const std::uint8_t> invite) = 0;
  // 160, 161, 162: every voice session with `sender`.
  virtual void AudioReply(std::int32_t sender, std::span<const std::uint8_t> reply) = 0;
  virtual void AudioCancel(std::int32_t sender) = 0;
  virtual void AudioStop(std::int32_t sender) = 0;
  // 165, 164, 166: every video session with `sender`.
  virtual void VideoReply(std::int32_t sender, std::span<const std::uint8_t> reply) = 0;
  virtual void VideoCancel(std::int32_t sender) = 0;
  virtual void VideoStop(std::int32_t sender) = 0;
  // 150 when not busy; 151, 154, 155, 156 name their transfer by task id.
  virtual void FileOffer(std::span<const std::uint8_t> offer) = 0;
  virtual void FileAnswer(std::span<const std::uint8_t> answer) = 0;
  virtual void FileCancel(std::span<const std::uint8_t> record) = 0;
  virtual void FileInterrupt(std::span<const std::uint8_t> record) = 0;
  virtual void FileFinished(std::span<const std::uint8_t> record) = 0;

  // ---- Hub thread: the page ----
  virtual void OpenAudio(std::int32_t peer, const std::string &peerName) = 0;
  virtual void OpenVideo(std::int32_t peer, const std::string &peerName) = 0;
  virtual void TransmitFile(std::int32_t peer, const std::string &peerName,
                            const std::string &path) = 0;

  // ---- Module stop (hub thread): ends every session and transfer ----
  virtual void EndAll() = 0;

  // ---- UDP receive thread: checked datagrams (code + body) ----
  virtual void AudioBlock(std::span<const std::uint8_t> datagram) = 0;
  virtual void VideoChunk(std::span<const std::uint8_t> datagram) = 0;
  virtual void FileChunk(std::span<const std::uint8_t> datagram) = 0;
  virtual void FileAck(std::span<const std::uint8_t> datagram) = 0;
};

// Sessions that do nothing: the module's own until the real ones are given.
class NoQuilletSessions final : public QuilletSessions {
public:
  void InvitedAudio(std::int32_t, const std::string &, std::span<const std::uint8_t>) override {}
  void InvitedVideo(std::int32_t, const std::string &, std::span<const std::uint8_t>) override {}
  void AudioReply(std::int32_t, std::span<const std::uint8_t>) override {}
  void AudioCancel(std::int32_t) override {}
  void AudioStop(std::int32_t) override {}
  void VideoReply(std::int32_t, std::span<const std::uint8_t>) override {}
  void VideoCancel(std::int32_t) override {}
  void VideoStop(std::int32_t) override {}
  void FileOffer(std::span<const std::uint8_t>) override {}
  void FileAnswer(std::span<const std::uint8_t>) override {}
  void FileCancel(std::span<const std::uint8_t>) override {}
  void FileInterrupt(std::span<const std::uint8_t>) override {}
  void FileFinished(std::span<const std::uint8_t>) override {}
  void OpenAudio(std::int32_t, const std::string &) override {}
  void OpenVideo(std::int32_t, const std::string &) override {}
  void TransmitFile(std::int32_t, const std::string &, const std::string &) override {}
  void EndAll() override {}
  void AudioBlock(std::span<const std::uint8_t>) override {}
  void VideoChunk(std::span<const std::uint8_t>) override {}
  void FileChunk(std::span<const std::uint8_t>) override {}
  void FileAck(std::span<const std::uint8_t>) override {}
};

} // namespace zarvelin::quillet
