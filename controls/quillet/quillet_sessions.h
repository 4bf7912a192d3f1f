#pragma once
// What the web visitor's control hands to its voice, video and file
// sessions, and the entries of the module's session lists.
//
// The server link's handlers and the page's calls run on the hub's thread
// and reach the sessions only through QuilletSessions; the datagram sinks
// (AudioBlock, VideoChunk, FileChunk, FileAck) run on the UDP receive
// thread. Records are passed as they came off the wire.
#include <cstdint>
#include <memory>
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

// The two halves the sessions are made of: voice and video on one side,
// file transfers on the other. Each half ends its own sessions in EndAll;
// starting a new session or transfer ends the other half's too, through a
// call each half is given when it is made.
class QuilletAvSessions {
public:
  virtual ~QuilletAvSessions() = default;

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

  // ---- Hub thread: the page ----
  virtual void OpenAudio(std::int32_t peer, const std::string &peerName) = 0;
  virtual void OpenVideo(std::int32_t peer, const std::string &peerName) = 0;

  // ---- Module stop (hub thread): ends every session of the half ----
  virtual void EndAll() = 0;

  // ---- UDP receive thread: checked datagrams (code + body) ----
  virtual void AudioBlock(std::span<const std::uint8_t> datagram) = 0;
  virtual void VideoChunk(std::span<const std::uint8_t> datagram) = 0;
};

class QuilletFileSessions {
public:
  virtual ~QuilletFileSessions() = default;

  // ---- Hub thread: server commands ----
  // 150 when not busy; 151, 154, 155, 156 name their transfer by task id.
  virtual void FileOffer(std::span<const std::uint8_t> offer) = 0;
  virtual void FileAnswer(std::span<const std::uint8_t> answer) = 0;
  virtual void FileCancel(std::span<const std::uint8_t> record) = 0;
  virtual void FileInterrupt(std::span<const std::uint8_t> record) = 0;
  virtual void FileFinished(std::span<const std::uint8_t> record) = 0;

  // ---- Hub thread: the page ----
  virtual void TransmitFile(std::int32_t peer, const std::string &peerName,
                            const std::string &path) = 0;

  // ---- Module stop (hub thread): ends every transfer ----
  virtual void EndAll() = 0;

  // ---- UDP receive thread: checked datagrams (code + body) ----
  virtual void FileChunk(std::span<const std::uint8_t> datagram) = 0;
  virtual void FileAck(std::span<const std::uint8_t> datagram) = 0;
};

// The sessions as the module sees them: both halves' calls on one object.
// Its one EndAll serves both halves' and ends every session and transfer.
class QuilletSessions : public QuilletAvSessions, public QuilletFileSessions {
public:
  void EndAll() override = 0;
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

// The sessions as the module sees them, made of the two halves (either may
// be null: that half does nothing).
class TSplitQuilletSessions final : public QuilletSessions {
public:
  TSplitQuilletSessions(std::unique_ptr<QuilletAvSessions> av,
                        std::unique_ptr<QuilletFileSessions> files)
      : av_(std::move(av)), files_(std::move(files)) {}

  QuilletAvSessions *Av() { return av_.get(); }
  QuilletFileSessions *Files() { return files_.get(); }

  void InvitedAudio(std::int32_t peer, const std::string &peerName,
                    std::span<const std::uint8_t> invite) override {
    if (av_) {
      av_->InvitedAudio(peer, peerName, invite);
    }
  }
  void InvitedVideo(std::int32_t peer, const std::string &peerName,
                    std::span<const std::uint8_t> invite) override {
    if (av_) {
      av_->InvitedVideo(peer, peerName, invite);
    }
  }
  void AudioReply(std::int32_t sender, std::span<const std::uint8_t> reply) override {
    if (av_) {
      av_->AudioReply(sender, reply);
    }
  }
  void AudioCancel(std::int32_t sender) override {
    if (av_) {
      av_->AudioCancel(sender);
    }
  }
  void AudioStop(std::int32_t sender) override {
    if (av_) {
      av_->AudioStop(sender);
    }
  }
  void VideoReply(std::int32_t sender, std::span<const std::uint8_t> reply) override {
    if (av_) {
      av_->VideoReply(sender, reply);
    }
  }
  void VideoCancel(std::int32_t sender) override {
    if (av_) {
      av_->VideoCancel(sender);
    }
  }
  void VideoStop(std::int32_t sender) override {
    if (av_) {
      av_->VideoStop(sender);
    }
  }
  void FileOffer(std::span<const std::uint8_t> offer) override {
    if (files_) {
      files_->FileOffer(offer);
    }
  }
  void FileAnswer(std::span<const std::uint8_t> answer) override {
    if (files_) {
      files_->FileAnswer(answer);
    }
  }
  void FileCancel(std::span<const std::uint8_t> record) override {
    if (files_) {
      files_->FileCancel(record);
    }
  }
  void FileInterrupt(std::span<const std::uint8_t> record) override {
    if (files_) {
      files_->FileInterrupt(record);
    }
  }
  void FileFinished(std::span<const std::uint8_t> record) override {
    if (files_) {
      files_->FileFinished(record);
    }
  }
  void OpenAudio(std::int32_t peer, const std::string &peerName) override {
    if (av_) {
      av_->OpenAudio(peer, peerName);
    }
  }
  void OpenVideo(std::int32_t peer, const std::string &peerName) override {
    if (av_) {
      av_->OpenVideo(peer, peerName);
    }
  }
  void TransmitFile(std::int32_t peer, const std::string &peerName,
                    const std::string &path) override {
    if (files_) {
      files_->TransmitFile(peer, peerName, path);
    }
  }
  void EndAll() override {
    if (av_) {
      av_->EndAll();
    }
    if (files_) {
      files_->EndAll();
    }
  }
  void AudioBlock(std::span<const std::uint8_t> datagram) override {
    if (av_) {
      av_->AudioBlock(datagram);
    }
  }
  void VideoChunk(std::span<const std::uint8_t> datagram) override {
    if (av_) {
      av_->VideoChunk(datagram);
    }
  }
  void FileChunk(std::span<const std::uint8_t> datagram) override {
    if (files_) {
      files_->FileChunk(datagram);
    }
  }
  void FileAck(std::span<const std::uint8_t> datagram) override {
    if (files_) {
      files_->FileAck(datagram);
    }
  }

private:
  std::unique_ptr<QuilletAvSessions> av_;
  std::unique_ptr<QuilletFileSessions> files_;
};

} // namespace zarvelin::quillet
