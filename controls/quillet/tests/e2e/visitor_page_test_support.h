#pragma once
// Helpers of the end-to-end tests of the web visitor's control against whole
// clients: the visitor the clients see, the stand-in server's data with him,
// and a page that records the control's events.
#include "controls/axframe/active_form.h"
#include "controls/quillet/tests/quillet_test_support.h"
#include "servers/messaging/fixture.h"

#include <QString>

#include <cstdint>
#include <utility>
#include <vector>

namespace zarvelin::quillet::testing {

// How the clients' trees and windows name visitor kWebVisitor.
inline const QString kVisitorName = QStringLiteral("客户1000001");

// The demo accounts and visitor kWebVisitor at 127.0.0.1, offline until his
// control logs in, shown to the users `shownTo`.
inline messaging::Fixture DemoWithVisitor(std::vector<std::int32_t> shownTo) {
  messaging::Fixture f = messaging::DemoFixture();
  messaging::FixtureVisitor v;
  v.id = kWebVisitor;
  v.ip = "127.0.0.1";
  v.shownTo = std::move(shownTo);
  f.visitors.push_back(v);
  return f;
}

// The page hosting the control: every event it raised, in order.
class PageEvents final : public ax::IEventSink {
public:
  using Event = std::pair<std::int32_t, std::vector<ax::Variant>>;

  ax::HRESULT Invoke(std::int32_t dispid, std::vector<ax::Variant> &args) override {
    events.emplace_back(dispid, args);
    return ax::S_OK;
  }
  // The events with `dispid`.
  std::vector<Event> Of(std::int32_t dispid) const {
    std::vector<Event> out;
    for (const auto &e : events) {
      if (e.first == dispid) {
        out.push_back(e);
      }
    }
    return out;
  }
  std::vector<Event> events;
};

} // namespace zarvelin::quillet::testing
