#pragma once
// A datagram port for media socket tests: records every send with its
// destination and the clock's time, and injects datagrams from a chosen
// source. The test keeps the shared state; the socket owns the port. With
// it, the addresses and datagram framing those tests share.
//
// Thread: sends may come from any thread (recorded under a lock); Inject
// on the test's thread, which plays the UI thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "client/media/media_port.h"
#include "client/media/my_socket.h"
#include "client/media/tests/media_test_support.h"
#include "shared/base/clock.h"

namespace zarvelin::testing {

// The socket under test's own id and its peer's.
inline constexpr std::int32_t kOwn = kAlice;
inline constexpr std::int32_t kPeer = kBob;

// Where the socket tests' datagrams come from: the media server, and the
// peer as the server saw it.
inline const TEndpoint kMediaServer{"203.0.113.1", 8000};
inline const TEndpoint kPeerPublic{"203.0.113.6", 6000};

// A record as a direct datagram (code, then body), as the server and a
// peer on the direct path send it.
template <class R> Bytes Datagram(std::uint8_t code, const R &record) {
  auto body = EncodeRecord(record);
  return FrameDatagram(MediaForm::Direct, code, body);
}

// The peer's punch reply to `own` saying it reached `reached`, both sides
// seen at the registered public endpoint 203.0.113.2:41000.
inline TPunchReply PunchReplyNaming(std::int32_t own, std::int32_t sender,
                                    const TEndpoint &reached) {
  TPunchReply r;
  r.ReceiverId = own;
  r.SenderId = sender;
  r.DestIP = "203.0.113.2";
  r.DestPort = 41000;
  r.ReachedIP = reached.IP;
  r.ReachedPort = reached.Port;
  r.ObservedIP = "203.0.113.2";
  r.ObservedPort = 41000;
  return r;
}

struct SentDatagram {
  std::vector<std::uint8_t> bytes;
  std::string ip;
  std::uint16_t port = 0;
  Millis at = 0;
};

struct FakePortState {
  const Clock *clock = nullptr;
  std::string openError; // non-empty: the open fails with it
  std::uint16_t localPort = 40000;
  std::string localAddress = "192.0.2.2";
  bool destroyed = false;
  TMediaPort::Receiver receiver;

  std::vector<SentDatagram> Sent() const {
    std::lock_guard lock(mu);
    return sent;
  }
  void ClearSent() {
    std::lock_guard lock(mu);
    sent.clear();
  }
  void Inject(std::span<const std::uint8_t> datagram, const std::string &ip, std::uint16_t port) {
    if (receiver && !destroyed) {
      receiver(datagram, ip, port);
    }
  }

  mutable std::mutex mu;
  std::vector<SentDatagram> sent;
};

class FakeMediaPort final : public TMediaPort {
public:
  explicit FakeMediaPort(std::shared_ptr<FakePortState> state) : state_(std::move(state)) {}
  ~FakeMediaPort() override {
    state_->destroyed = true;
    state_->receiver = nullptr;
  }

  void Open(const TMediaProxy &, Receiver receiver, OpenDone done) override {
    if (state_->openError.empty()) {
      state_->destroyed = false; // a new socket on the same state
      state_->receiver = std::move(receiver);
    }
    done(state_->openError);
  }
  std::uint16_t LocalPort() const override { return state_->localPort; }
  bool SendTo(std::span<const std::uint8_t> datagram, const std::string &ip,
              std::uint16_t port) override {
    std::lock_guard lock(state_->mu);
    state_->sent.push_back(SentDatagram{{datagram.begin(), datagram.end()},
                                        ip,
                                        port,
                                        state_->clock != nullptr ? state_->clock->NowMs() : 0});
    return true;
  }
  std::string LocalAddressToward(const std::string &) override { return state_->localAddress; }

private:
  std::shared_ptr<FakePortState> state_;
};

} // namespace zarvelin::testing
