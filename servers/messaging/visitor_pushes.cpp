/*
 * Turns fixture visitors into the commands that describe them. The record is filled and encoded in
 * one place, and the pushes after a login put that body behind a code chosen by whether the
 * visitor is online, followed by his presence.
 */
#include "servers/messaging/visitor_pushes.h"

#include "shared/protocol/command_codes.h"
#include "shared/protocol/packet.h"
#include "shared/protocol/session_records.h"

#include <algorithm>

namespace zarvelin::messaging {

TWebUserRecord VisitorRecord(const FixtureVisitor &v) {
  TWebUserRecord r;
  r.VisitorId = v.id;
  // The id travels twice, as a number and as decimal text, and both must name the same visitor.
  r.VisitorIdText = std::to_string(v.id);
  r.Ip = v.ip;
  r.PageUrl = v.page;
  r.Visits = v.visits;
  r.LastVisit = v.lastVisit;
  r.Email = v.email;
  r.Name = v.name;
  r.Mobile = v.mobile;
  r.Sex = v.sex;
  r.OfficePhone = v.officePhone;
  r.HomePhone = v.homePhone;
  r.Notes = v.notes;
  return r;
}

std::vector<std::uint8_t> VisitorRecordBody(const FixtureVisitor &v) {
  const auto body = EncodeRecord(VisitorRecord(v));
  return {body.begin(), body.end()};
}

std::vector<std::vector<std::uint8_t>> VisitorPushesAfterLogin(const Fixture &fixture,
                                                               std::int32_t user) {
  std::vector<std::vector<std::uint8_t>> pushes;
  for (const FixtureVisitor &v : fixture.visitors) {
    // A visitor with an empty list matches no user, so neither of his commands is sent.
    if (std::find(v.shownTo.begin(), v.shownTo.end(), user) == v.shownTo.end()) {
      continue;
    }
    const std::vector<std::uint8_t> record = VisitorRecordBody(v);
    pushes.push_back(BuildServerCommand(v.online ? cmdWebUserOnline : cmdWebUserInfo, record));
    TPresence presence;
    presence.VisitorId = v.id;
    presence.State = v.online ? 1 : 0;
    // A busy mark in the fixture has no effect while the visitor is offline.
    presence.Busy = v.online && v.busy ? 1 : 0;
    pushes.push_back(BuildServerCommand(cmdPresence, presence));
  }
  return pushes;
}

} // namespace zarvelin::messaging
