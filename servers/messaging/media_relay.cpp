/*
 * Decides for each received UDP datagram whether to answer, echo, forward or drop it, and records
 * the verdict. Nothing is sent here: Handle appends the outgoing datagrams to `out` for its
 * caller. SetLink must report a login before that user's endpoint can register, and both endpoints
 * must be registered before anything is forwarded between them. One mutex guards the logins,
 * registrations, switches and log. Handle releases it before calling Record, which locks it again
 * to number and log the verdict, then wakes the waiting threads.
 */
#include "servers/messaging/media_relay.h"

#include <algorithm>
#include <cstring>

#include "shared/protocol/media_datagrams.h"

namespace zarvelin::messaging {

namespace {

// Where a relayed body names its sender and its receiver; nothing where
// the kind has no such field (video chunks leave the receiver 0, audio
// blocks and file chunks carry one id only, an acknowledgement names the
// file's sender, whom it goes to).
struct PartyOffsets {
  std::optional<std::size_t> sender;
  std::optional<std::size_t> receiver;
};

// Offsets count from the start of the body, after the packet head. {4, 0} means the sender's id is
// at +4 and the receiver's at +0. A code that falls to the default has neither id compared in
// Handle.
PartyOffsets PartiesOf(std::uint8_t code) {
  switch (code) {
  case cmdPunchRequest:
  case cmdPunchNotice:
  case cmdPunchReply:
  case cmdScreenChunk:
  case cmdScreenResend:
    return {4, 0};
  case cmdVideoChunk:
    return {4, std::nullopt};
  case cmdAudioBlock:
    return {0, std::nullopt};
  case cmdFileChunk:
  case cmdFileChunkSmall:
  case cmdFileAck:
    return {std::nullopt, 0};
  default:
    return {};
  }
}

} // namespace

// Must be called without mu_ held.
void MediaRelay::Record(RelayRecord record) {
  std::function<void(const RelayRecord &)> observer;
  {
    std::lock_guard lock(mu_);
    // Numbered even when the log is off, so LastSeq keeps advancing.
    record.seq = ++seq_;
    if (keepLog_) {
      log_.push_back(record);
      while (log_.size() > kLogLimit) {
        log_.pop_front();
      }
    }
    if (record.verdict == RelayVerdict::Forwarded) {
      // The observer is copied under the lock and called after it is released, so it may call back
      // into this object without blocking on mu_.
      observer = observer_;
    }
  }
  changed_.notify_all();
  if (observer) {
    observer(record);
  }
}

// Needs mu_ held, and is not a pure test: each call under an active rule counts one datagram.
bool MediaRelay::DroppedByRule(std::uint8_t code) {
  auto it = dropRules_.find(code);
  if (it == dropRules_.end() || it->second.rule == DropRule::Off) {
    return false;
  }
  DropState &d = it->second;
  ++d.seen;
  switch (d.rule) {
  case DropRule::All:
    return true;
  // With n = 3, EveryNth drops datagrams 3, 6, 9 and so on, while OnlyNth drops just the third.
  // The test for 0 prevents a division by zero.
  case DropRule::EveryNth:
    return d.n != 0 && d.seen % d.n == 0;
  case DropRule::OnlyNth:
    return d.seen == d.n;
  case DropRule::Off:
    break;
  }
  return false;
}

void MediaRelay::Handle(std::size_t socket, const UdpEndpoint &from,
                        std::span<const std::uint8_t> data, std::vector<RelayOutput> *out) {
  RelayRecord rec;
  rec.socket = socket;
  rec.from = from;
  rec.size = data.size();
  const bool marked = data.size() >= kPacketHeadSize &&
                      std::memcmp(data.data(), PacketMarker.data(), kPacketMarkerSize) == 0;
  // An unmarked datagram is dropped further down; its first byte is taken as the code merely to
  // give the log something to show.
  rec.code = marked ? data[kPacketMarkerSize] : (data.empty() ? 0 : data[0]);
  // Moves `rec` away, so every use must return at once, and must unlock first because of Record.
  auto drop = [&](const char *why) {
    rec.verdict = RelayVerdict::Dropped;
    rec.reason = why;
    Record(std::move(rec));
  };

  std::unique_lock lock(mu_);
  // Tested before the other drops, so traffic to the discard endpoint is logged under its own
  // reason even while everything is being dropped.
  if (discardSocket_ && *discardSocket_ == socket) {
    lock.unlock();
    return drop("discard endpoint");
  }
  if (dropAll_) {
    lock.unlock();
    return drop("all datagrams dropped");
  }
  if (!marked) {
    lock.unlock();
    return drop("no marker");
  }
  // Rules run before the code and size checks, so malformed datagrams with the marker count
  // towards n as well.
  if (DroppedByRule(rec.code)) {
    lock.unlock();
    return drop("dropped by rule");
  }
  const auto body = data.subspan(kPacketHeadSize);
  const MediaKind *kind = FindMediaKind(rec.code);
  if (kind == nullptr) {
    lock.unlock();
    return drop("unknown code");
  }
  const auto expected = ExpectedBodySize(*kind, MediaForm::Relayed, body);
  // The exact size match is what allows the fixed offsets read below, including the registration
  // record taken from the front of the body.
  if (!expected || *expected != body.size()) {
    lock.unlock();
    return drop("wrong size");
  }

  if (rec.code == cmdUdpRegister) {
    auto reg = DecodeRecord<TUdpRegistration>(body.first<TUdpRegistration::kSize>());
    // Only a user logged in from that address registers as himself:
    // anyone else could take his media.
    const auto link = BindingLink(reg.UserId, from, socket);
    if (!link) {
      lock.unlock();
      return drop("no logged-in link of that id from that address");
    }
    // A repeated registration from the same endpoint replaces the earlier one, whichever user it
    // was for.
    registered_[from] = Registration{reg.UserId, socket, *link};
    rec.user = reg.UserId; // set for registrations taken only
    const bool silent = silent_;
    lock.unlock();
    if (silent) {
      // The registration stands although the verdict is Dropped. Because `user` is already set,
      // WaitForRegistration finds it too.
      return drop("registered, not answered");
    }
    // The registering id and its local fields as sent; the public ones as
    // the server saw them. Local texts go back as their raw bytes.
    std::vector<std::uint8_t> reply{cmdUdpRegister};
    // The reply starts with the code and carries no marker. The span below skips that one byte, so
    // offsets 24 and 40 are those of the registration body.
    reply.insert(reply.end(), body.begin(), body.end());
    std::span<std::uint8_t> replyBody(reply.data() + 1, TUdpRegistration::kSize);
    WriteShortStringRaw(replyBody, 24, kIpTextCapacity, from.ip);
    WriteInt32(replyBody, 40, from.port);
    out->push_back(RelayOutput{socket, from, std::move(reply)});
    rec.verdict = RelayVerdict::Answered;
    rec.to = from;
    rec.toSocket = socket;
    return Record(std::move(rec));
  }
  // A probe is echoed without any registration, so it works before login.
  if (rec.code == cmdBandwidthProbe) {
    lock.unlock();
    std::vector<std::uint8_t> echo{cmdBandwidthProbe};
    echo.insert(echo.end(), body.begin(), body.end());
    out->push_back(RelayOutput{socket, from, std::move(echo)});
    rec.verdict = RelayVerdict::Echoed;
    rec.to = from;
    rec.toSocket = socket;
    return Record(std::move(rec));
  }
  if (!kind->HasDestination()) {
    lock.unlock();
    return drop("names no destination");
  }
  // Dropping the punch exchange keeps the peers from finding a direct path, so their media stay on
  // the relay.
  if (forceRelay_ &&
      (rec.code == cmdPunchRequest || rec.code == cmdPunchNotice || rec.code == cmdPunchReply)) {
    lock.unlock();
    return drop("forced relay");
  }
  auto source = registered_.find(from);
  // The source must send on the socket it registered on; the same address arriving at another
  // socket is not accepted.
  if (source == registered_.end() || source->second.socket != socket) {
    lock.unlock();
    return drop("source not registered");
  }
  const MediaDestination dest = ReadDestination(*kind, body);
  // The range is checked before the cast to 16 bits, which would turn 70000 into 4464.
  if (dest.ip.empty() || dest.port <= 0 || dest.port > 65535) {
    lock.unlock();
    return drop("no destination");
  }
  const UdpEndpoint to{dest.ip, static_cast<std::uint16_t>(dest.port)};
  auto target = registered_.find(to);
  if (target == registered_.end()) {
    lock.unlock();
    return drop("destination not registered");
  }
  const PartyOffsets parties = PartiesOf(rec.code);
  // Compares the ids in the body with the users registered at both ends, so a registered user
  // cannot send under another id or to an endpoint that belongs to someone else.
  if (parties.sender && ReadInt32(body, *parties.sender) != source->second.user) {
    lock.unlock();
    return drop("sender is not the source's id");
  }
  if (parties.receiver && ReadInt32(body, *parties.receiver) != target->second.user) {
    lock.unlock();
    return drop("receiver is not the destination's id");
  }
  // Copied while locked: once mu_ is released, a logout on another thread may erase the entry
  // `target` points to. The socket is the receiver's own, which can differ from the one the
  // datagram came in on.
  const std::size_t toSocket = target->second.socket;
  lock.unlock();
  // Strips the marker and keeps the code, so the receiver gets code + body, the same form as the
  // answers above.
  std::vector<std::uint8_t> forward(data.begin() + kPacketMarkerSize, data.end());
  out->push_back(RelayOutput{toSocket, to, std::move(forward)});
  rec.verdict = RelayVerdict::Forwarded;
  rec.to = to;
  rec.toSocket = toSocket;
  Record(std::move(rec));
}

// Needs mu_ held. The address is compared without its port, as the login and the media come from
// different ports. Visitor logins match on the visitor socket alone and other logins everywhere
// else; while no visitor socket is set, visitors cannot register.
std::optional<std::uint64_t> MediaRelay::BindingLink(std::int32_t user, const UdpEndpoint &from,
                                                     std::size_t socket) const {
  if (user == 0) {
    return std::nullopt;
  }
  const bool visitorSocket = visitorSocket_ && *visitorSocket_ == socket;
  for (const auto &[id, login] : links_) {
    if (login.user == user && login.ip == from.ip && login.visitor == visitorSocket) {
      return id;
    }
  }
  return std::nullopt;
}

// Needs mu_ held. Registrations made through another link of the same user stay.
void MediaRelay::EndRegistrationsOf(std::uint64_t link) {
  std::erase_if(registered_, [link](const auto &entry) { return entry.second.link == link; });
}

// User 0 means logged out. Registrations end when the link's user changes: going from 5 to 9 or to
// 0 ends them, while setting 5 again, even with a new address, keeps them. The old entry must be
// compared before it is overwritten.
void MediaRelay::SetLink(std::uint64_t link, std::int32_t user, const std::string &ip,
                         bool visitor) {
  std::lock_guard lock(mu_);
  auto it = links_.find(link);
  if (it != links_.end() && it->second.user != user) {
    EndRegistrationsOf(link);
  }
  if (user == 0) {
    links_.erase(link);
  } else {
    links_[link] = LinkLogin{user, ip, visitor};
  }
}

void MediaRelay::SetVisitorSocket(std::size_t socket) {
  std::lock_guard lock(mu_);
  visitorSocket_ = socket;
}

void MediaRelay::SilentRegistration(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}

void MediaRelay::DropDatagrams(std::uint8_t code, DropRule rule, unsigned n) {
  std::lock_guard lock(mu_);
  // Starts the count again at 0, so n counts from this call.
  dropRules_[code] = DropState{rule, n, 0};
}

void MediaRelay::DropAllDatagrams(bool drop) {
  std::lock_guard lock(mu_);
  dropAll_ = drop;
}

void MediaRelay::ForceRelay(bool force) {
  std::lock_guard lock(mu_);
  forceRelay_ = force;
}

bool MediaRelay::RelayForced() const {
  std::lock_guard lock(mu_);
  return forceRelay_;
}

void MediaRelay::SetDiscardSocket(std::size_t socket) {
  std::lock_guard lock(mu_);
  discardSocket_ = socket;
}

std::vector<RelayRecord> MediaRelay::Log() const {
  std::lock_guard lock(mu_);
  return {log_.begin(), log_.end()};
}

std::optional<RelayRecord>
MediaRelay::WaitFor(const std::function<bool(const RelayRecord &)> &match,
                    std::chrono::milliseconds timeout, std::uint64_t afterSeq) const {
  std::unique_lock lock(mu_);
  std::optional<RelayRecord> found;
  // The log is searched before any waiting, so a match already recorded after `afterSeq` returns
  // at once, the oldest first. `match` runs with mu_ held and must not call back into this object.
  // Records made while the log is off are never found.
  changed_.wait_for(lock, timeout, [&] {
    for (const RelayRecord &r : log_) {
      if (r.seq > afterSeq && match(r)) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::optional<RelayRecord> MediaRelay::WaitForForwarded(std::uint8_t code,
                                                        std::chrono::milliseconds timeout,
                                                        std::uint64_t afterSeq) const {
  return WaitFor(
      [code](const RelayRecord &r) {
        return r.verdict == RelayVerdict::Forwarded && r.code == code;
      },
      timeout, afterSeq);
}

std::optional<RelayRecord> MediaRelay::WaitForRegistration(std::int32_t user,
                                                           std::chrono::milliseconds timeout,
                                                           std::uint64_t afterSeq) const {
  return WaitFor(
      [user](const RelayRecord &r) { return r.code == cmdUdpRegister && r.user == user; }, timeout,
      afterSeq);
}

// Take this before triggering an action and pass it as `afterSeq`, so that older records do not
// satisfy the wait.
std::uint64_t MediaRelay::LastSeq() const {
  std::lock_guard lock(mu_);
  return seq_;
}

// Turning the log off keeps the entries already in it.
void MediaRelay::KeepLog(bool keep) {
  std::lock_guard lock(mu_);
  keepLog_ = keep;
}

// A Record call that has already copied the previous observer may still call it after this
// returns.
void MediaRelay::SetForwardObserver(std::function<void(const RelayRecord &)> observer) {
  std::lock_guard lock(mu_);
  observer_ = std::move(observer);
}

std::optional<std::int32_t> MediaRelay::RegisteredUser(const UdpEndpoint &endpoint) const {
  std::lock_guard lock(mu_);
  auto it = registered_.find(endpoint);
  if (it == registered_.end()) {
    return std::nullopt;
  }
  return it->second.user;
}

} // namespace zarvelin::messaging
