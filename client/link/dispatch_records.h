#pragma once
// Registering a handler for a server command whose body is one fixed-size
// record: the body is decoded before the handler runs, and a body of another
// size is dropped with a debug line (the framing already holds it to the
// code's size, so this only guards against a table that disagrees).
//
// Thread: UI thread, like the dispatch table.
#include "client/link/socket_listen.h"
#include "shared/base/record.h"

#include <QDebug>

#include <cstdint>
#include <optional>
#include <span>

namespace zarvelin {

template <typename R, typename Fn>
void OnRecord(TDispatchTable &table, std::uint8_t code, Fn handler) {
  table.Register(code, [code, handler](std::span<const std::uint8_t> body) {
    std::optional<R> record = TryDecodeRecord<R>(body);
    if (!record) {
      qDebug() << "server command" << code << "with a body of" << body.size() << "bytes dropped";
      return;
    }
    handler(*record);
  });
}

} // namespace zarvelin
