#pragma once
// The stand-in server's UDP side, as state and handlers without sockets:
// what it answers, forwards and drops for each datagram that comes in on
// one of its sockets from a source. MediaRelaySockets (media_relay_socket.h)
// feeds it from real sockets; tests feed it datagrams directly.
//
// Rules:
// - 171 (marker, code, 44 bytes) registers its source on the socket it came
//   in on and is answered there with 171 + 44 bytes: the registering id,
//   its local fields as sent, the observed address and port at +24/+40;
//   only when a TCP link is logged in as that id from the source's address
//   (SetLink): a user's link for the users' socket, a visitor's link for the
//   visitors' one (SetVisitorSocket). The registration is bound to that
//   link and ends with it; an unbound 171 gets no answer.
// - 233 (marker, code, 108 bytes) goes back to its source unchanged.
// - Any other marker datagram of a kind that names a destination, with the
//   exact relayed size of its kind, is forwarded as code + body to the
//   endpoint in its destination fields, from the socket that endpoint
//   registered on; only when its source registered on the socket it came
//   in on, the destination registered too, the sender id the body names
//   is the source's registered id and the receiver id it names is the
//   destination's (each where the kind has the field).
// - Everything that reaches the discard socket (SetDiscardSocket) is dropped
//   unseen: the endpoint the server writes in place of a sender's local one
//   while the relay is forced.
// - Everything else is dropped.
//
// Test hooks: a log of the newest kLogLimit datagrams with its verdict and wait-for
// functions; SilentRegistration (register, never answer); DropDatagrams of
// one code (all, every Nth, only the Nth); DropAllDatagrams; ForceRelay
// (relayed 172, 174 and 175 are dropped, so peers never punch through).
//
// Thread: every operation locks; Handle may run on any thread (the sockets'
// thread); the wait-for functions block their caller only.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zarvelin::messaging {

struct UdpEndpoint {
  std::string ip;
  std::uint16_t port = 0;
  bool operator==(const UdpEndpoint &) const = default;
  bool operator<(const UdpEndpoint &o) const { return ip != o.ip ? ip < o.ip : port < o.port; }
  std::string Text() const { return ip + ":" + std::to_string(port); }
};

enum class RelayVerdict { Answered, Echoed, Forwarded, Dropped };

// One datagram as the relay saw it.
struct RelayRecord {
  std::uint64_t seq = 0;  // from 1, in arrival order
  std::size_t socket = 0; // the socket it came in on
  UdpEndpoint from;
  std::uint8_t code = 0; // the code after the marker, else the first byte
  std::size_t size = 0;  // bytes as received
  RelayVerdict verdict = RelayVerdict::Dropped;
  UdpEndpoint to; // where the answer or the forwarded datagram went
  std::size_t toSocket = 0;
  std::int32_t user = 0; // registrations taken: the registering id
  std::string reason;    // drops: why
};

// A datagram to send.
struct RelayOutput {
  std::size_t socket = 0;
  UdpEndpoint to;
  std::vector<std::uint8_t> bytes;
};

enum class DropRule {
  Off,
  All,      // every datagram of the code
  EveryNth, // the Nth, 2Nth, ... of the code
  OnlyNth,  // the Nth of the code only
};

class MediaRelay {
public:
  static constexpr std::chrono::milliseconds kDefaultWait{10000};
  // The log keeps this many of the newest records.
  static constexpr std::size_t kLogLimit = 10000;

  // One datagram that came in on `socket` from `from`; what to send is
  // appended to `out`.
  void Handle(std::size_t socket, const UdpEndpoint &from, std::span<const std::uint8_t> data,
              std::vector<RelayOutput> *out);

  // ---- Links ----
  // TCP link `link` is logged in as `user` from `ip`, on the visitors' port
  // when `visitor`; user 0: it logged out or is closing, and the
  // registrations bound to it end. A link that changes its user loses the
  // registrations of the old one.
  void SetLink(std::uint64_t link, std::int32_t user, const std::string &ip, bool visitor);
  // Registrations on `socket` need a visitor's link; on every other socket
  // a user's.
  void SetVisitorSocket(std::size_t socket);

  // ---- Test hooks ----
  // Registrations are taken but never answered.
  void SilentRegistration(bool silent);
  // Datagrams of `code` (counted from the next one on) are dropped as the
  // rule says; DropRule::Off ends it.
  void DropDatagrams(std::uint8_t code, DropRule rule, unsigned n = 0);
  void DropAllDatagrams(bool drop);
  // Relayed 172, 174 and 175 are dropped: the peers stay relayed.
  void ForceRelay(bool force);
  bool RelayForced() const;
  // Datagrams on `socket` are dropped, whatever they are.
  void SetDiscardSocket(std::size_t socket);

  // ---- Observing ----
  std::vector<RelayRecord> Log() const;
  // The first record (from the start of the log, or after `afterSeq`)
  // that matches, waiting up to `timeout`.
  std::optional<RelayRecord> WaitFor(const std::function<bool(const RelayRecord &)> &match,
                                     std::chrono::milliseconds timeout = kDefaultWait,
                                     std::uint64_t afterSeq = 0) const;
  // The first forwarded datagram of `code` after `afterSeq`.
  std::optional<RelayRecord> WaitForForwarded(std::uint8_t code,
                                              std::chrono::milliseconds timeout = kDefaultWait,
                                              std::uint64_t afterSeq = 0) const;
  std::optional<RelayRecord> WaitForRegistration(std::int32_t user,
                                                 std::chrono::milliseconds timeout = kDefaultWait,
                                                 std::uint64_t afterSeq = 0) const;
  std::uint64_t LastSeq() const;
  // The log stops growing while off (long runs); the observer still runs.
  void KeepLog(bool keep);
  // Called (under no lock of the caller's) with each forwarded datagram's
  // record, on the thread that handled it: the program's --udp-log.
  void SetForwardObserver(std::function<void(const RelayRecord &)> observer);
  // The user registered from `endpoint`, if any.
  std::optional<std::int32_t> RegisteredUser(const UdpEndpoint &endpoint) const;

private:
  struct Registration {
    std::int32_t user = 0;
    std::size_t socket = 0;
    std::uint64_t link = 0; // the TCP link it is bound to
  };
  struct LinkLogin {
    std::int32_t user = 0;
    std::string ip;
    bool visitor = false;
  };
  struct DropState {
    DropRule rule = DropRule::Off;
    unsigned n = 0;
    unsigned seen = 0;
  };

  void Record(RelayRecord record);
  bool DroppedByRule(std::uint8_t code);
  // The link a registration of `user` from `from` on `socket` binds to.
  std::optional<std::uint64_t> BindingLink(std::int32_t user, const UdpEndpoint &from,
                                           std::size_t socket) const;
  void EndRegistrationsOf(std::uint64_t link);

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<UdpEndpoint, Registration> registered_;
  std::map<std::uint64_t, LinkLogin> links_; // logged-in links only
  std::optional<std::size_t> visitorSocket_;
  std::map<std::uint8_t, DropState> dropRules_;
  bool silent_ = false;
  bool dropAll_ = false;
  bool forceRelay_ = false;
  std::optional<std::size_t> discardSocket_;
  bool keepLog_ = true;
  std::uint64_t seq_ = 0;
  std::deque<RelayRecord> log_; // the newest kLogLimit
  std::function<void(const RelayRecord &)> observer_;
};

} // namespace zarvelin::messaging
