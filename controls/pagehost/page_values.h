#pragma once
// How values cross between a web page and a control: the page's JSON values
// are converted to the member table's types (ax::Coerce, booleans as
// true/false), and an address never takes or gives a number. The page
// passes bytes (a Uint8Array, base64 on the channel as {"$bytes": "..."});
// the control gets the address of the host's copy, valid for the call. An
// address result or event argument reaches the page as a copy of the bytes
// its table names.
//
// Thread: PageCall runs on the control's thread; EventToJson on the thread
// that raises the event (the address is valid only during the event).
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <string>

#include "controls/axframe/active_form.h"

namespace zarvelin::pagehost {

// The key of a byte value on the channel.
inline constexpr const char *kBytesKey = "$bytes";

// "0x80020005 (DISP_E_TYPEMISMATCH)": a failure code as the page sees it.
QString ResultText(ax::HRESULT hr);

// What the page asks: kind "get", "put" or "call".
struct PageRequest {
  QString name;
  QString kind;
  QJsonArray args;
};

// The answer: {"ok": true, "value": ...} or {"ok": false, "error": "..."}.
QJsonObject PageCall(ax::IControl &control, const PageRequest &request);

// The JSON form of an event's arguments, with each address copied as the
// event table says (null when the table gives no length: it is not handed
// on). *bytes counts the copied bytes.
QJsonArray EventToJson(const ax::EventInfo &event, const std::vector<ax::Variant> &args,
                       qsizetype *bytes);

} // namespace zarvelin::pagehost
