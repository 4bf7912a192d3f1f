#include "servers/messaging/media_relay.h"

#include <algorithm>
#include <cstring>

#include "shared/protocol/media_datagrams.h"

namespace zarvelin::messaging {

void MediaRelay::Record(RelayRecord record) {
  std::function<void(const RelayRecord &)> observer;
  {
    std::lock_guard lock(mu_);
    record.seq = ++seq_;
    if (keepLog_) {
      log_.push_back(record);
    }
    if (record.verdict == RelayVerdict::Forwarded) {
      observer = observer_;
    }
  }
  changed_.notify_all();
  if (observer) {
    observer(record);
  }
}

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
  rec.code = marked ? data[kPacketMarkerSize] : (data.empty() ? 0 : data[0]);
  auto drop = [&](const char *why) {
    rec.verdict = RelayVerdict::Dropped;
    rec.reason = why;
    Record(std::move(rec));
  };

  std::unique_lock lock(mu_);
  if (dropAll_) {
    lock.unlock();
    return drop("all datagrams dropped");
  }
  if (!marked) {
    lock.unlock();
    return drop("no marker");
  }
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
  if (!expected || *expected != body.size()) {
    lock.unlock();
    return drop("wrong size");
  }

  if (rec.code == cmdUdpRegister) {
    auto reg = DecodeRecord<TUdpRegistration>(body.first<TUdpRegistration::kSize>());
    registered_[from] = Registration{reg.UserId, socket};
    rec.user = reg.UserId;
    const bool silent = silent_;
    lock.unlock();
    if (silent) {
      return drop("registered, not answered");
    }
    // The registering id and its local fields as sent; the public ones as
    // the server saw them. Local texts go back as their raw bytes.
    std::vector<std::uint8_t> reply{cmdUdpRegister};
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
  if (forceRelay_ &&
      (rec.code == cmdPunchRequest || rec.code == cmdPunchNotice || rec.code == cmdPunchReply)) {
    lock.unlock();
    return drop("forced relay");
  }
  auto source = registered_.find(from);
  if (source == registered_.end() || source->second.socket != socket) {
    lock.unlock();
    return drop("source not registered");
  }
  const MediaDestination dest = ReadDestination(*kind, body);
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
  const std::size_t toSocket = target->second.socket;
  lock.unlock();
  std::vector<std::uint8_t> forward(data.begin() + kPacketMarkerSize, data.end());
  out->push_back(RelayOutput{toSocket, to, std::move(forward)});
  rec.verdict = RelayVerdict::Forwarded;
  rec.to = to;
  rec.toSocket = toSocket;
  Record(std::move(rec));
}

void MediaRelay::SilentRegistration(bool silent) {
  std::lock_guard lock(mu_);
  silent_ = silent;
}

void MediaRelay::DropDatagrams(std::uint8_t code, DropRule rule, unsigned n) {
  std::lock_guard lock(mu_);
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

bool MediaRelay::ForcingRelay() const {
  std::lock_guard lock(mu_);
  return forceRelay_;
}

std::vector<RelayRecord> MediaRelay::Log() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::optional<RelayRecord>
MediaRelay::WaitFor(const std::function<bool(const RelayRecord &)> &match,
                    std::chrono::milliseconds timeout, std::uint64_t afterSeq) const {
  std::unique_lock lock(mu_);
  std::optional<RelayRecord> found;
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

std::uint64_t MediaRelay::LastSeq() const {
  std::lock_guard lock(mu_);
  return seq_;
}

void MediaRelay::KeepLog(bool keep) {
  std::lock_guard lock(mu_);
  keepLog_ = keep;
}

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
