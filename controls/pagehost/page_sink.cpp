#include "controls/pagehost/page_sink.h"

#include <QMetaObject>

#include "controls/pagehost/page_values.h"

namespace zarvelin::pagehost {

PageEventSink::PageEventSink(const ax::ControlTables &tables, QObject *receiver, Deliver deliver)
    : tables_(tables), receiver_(receiver),
      deliver_(std::make_shared<Deliver>(std::move(deliver))) {}

ax::HRESULT PageEventSink::Invoke(std::int32_t dispid, std::vector<ax::Variant> &args) {
  const ax::EventInfo *event = tables_.FindEvent(dispid);
  if (event == nullptr)
    return ax::S_OK;
  {
    std::lock_guard lock(mu_);
    if (receiver_ == nullptr)
      return ax::S_OK;
  }
  // Copied here: an address is valid only during this call.
  qsizetype bytes = 0;
  QJsonArray json = EventToJson(*event, args, &bytes);
  // The base64 text is a third larger than the bytes; the rest is small.
  const qsizetype cost = bytes + bytes / 3 + 64;
  if (pending_.fetch_add(cost) + cost > kMaxPendingEventBytes) {
    pending_.fetch_sub(cost);
    dropped_.fetch_add(1);
    return ax::S_OK;
  }
  const QString name = QString::fromUtf8(event->name.data(), qsizetype(event->name.size()));
  std::lock_guard lock(mu_);
  if (receiver_ == nullptr) {
    pending_.fetch_sub(cost);
    return ax::S_OK;
  }
  // Posted under the lock: Detach cannot run between the check and the
  // post, and a receiver that is deleted later drops what is posted to it.
  QMetaObject::invokeMethod(
      receiver_,
      [this, deliver = deliver_, name, json = std::move(json), cost] {
        pending_.fetch_sub(cost);
        (*deliver)(name, json);
      },
      Qt::QueuedConnection);
  return ax::S_OK;
}

void PageEventSink::Detach() {
  std::lock_guard lock(mu_);
  receiver_ = nullptr;
}

} // namespace zarvelin::pagehost
