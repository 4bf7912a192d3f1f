#pragma once
// Action links of the chat view: a link whose address is an action word, "_"
// and an id comes back to the chat window instead of navigating. Session and
// file boxes write them (ChatActionLinkHtml); a click is parsed here.
//
// Widget-free; thread: UI thread in practice, but the functions are pure.
#include <QString>
#include <optional>

namespace zarvelin {

// In the order the address is compared with them.
enum class ChatLinkWord {
  TFCancel,
  TFAccept,
  TFdecline,
  TFStop,
  File,
  AHCancel,
  AHdecline,
  AHAccept,
  AHStop,
  VHCancel,
  VHdecline,
  VHAccept,
  VHStop,
  RHCancel,
  RHdecline,
  RHAccept,
  RHStop,
};

// The word as written in addresses: "TFCancel", ..., "File://", ...
QString ChatLinkWordText(ChatLinkWord word);

// The text after the first "_" of an address; empty when there is none.
QString ChatLinkArgument(const QString &address);

// A link address as the view reports it, with every "about:blank" removed,
// trimmed, every "about:" removed, trimmed (both case-sensitive).
QString StripChatLinkAddress(const QString &raw);

struct ChatViewAction {
  enum class Kind {
    Action, // an action word of a session or a file box: Word and Argument
    File,   // "File://_<path>": Path is the path, "%20" turned into spaces
    Web,    // an http or https address: Address
    None,   // anything else: nothing happens
  };
  Kind What = Kind::None;
  ChatLinkWord Word = ChatLinkWord::TFCancel;
  QString Argument;
  QString Path;
  QString Address;
};

// What a click on a link with this raw address does. The words compare
// case-insensitively on their own length, the first match deciding.
ChatViewAction ParseChatViewAddress(const QString &raw);

} // namespace zarvelin
