#pragma once
// The page's event sink of one control. A control raises events on its own
// thread or on a streaming thread (the player's, whose addresses live only
// for the call): the sink copies the arguments there and hands them to the
// UI thread, which passes them to the page. At most 16 MiB wait per
// control; events past that are dropped and counted.
//
// Thread: Invoke on any thread; Detach and the delivery on the UI thread.
#include <QJsonArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "controls/axframe/active_form.h"

namespace zarvelin::pagehost {

inline constexpr qsizetype kMaxPendingEventBytes = 16 * 1024 * 1024;

class PageEventSink final : public ax::IEventSink {
public:
  using Deliver = std::function<void(const QString &event, const QJsonArray &args)>;

  // `receiver` lives on the UI thread; `deliver` runs there, in the order
  // the events were raised.
  PageEventSink(const ax::ControlTables &tables, QObject *receiver, Deliver deliver);

  ax::HRESULT Invoke(std::int32_t dispid, std::vector<ax::Variant> &args) override;

  // No event reaches the page after this (call before the receiver goes).
  void Detach();
  std::uint64_t Dropped() const { return dropped_.load(); }
  qsizetype Pending() const { return pending_.load(); }

private:
  const ax::ControlTables &tables_;
  std::mutex mu_;
  QObject *receiver_; // guarded by mu_; null once detached
  std::shared_ptr<Deliver> deliver_;
  std::atomic<qsizetype> pending_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

} // namespace zarvelin::pagehost
