/*
 * Turns the address of a clicked chat link into a decision for the window, and action words into
 * their address text. Parsing cleans the raw address, runs down the word table and tries the web
 * prefixes when no word fits. Both directions read the same table, so a spelling is changed in one
 * place. No state is kept between calls.
 */
#include "client/chat/chat_links.h"

#include <array>

namespace zarvelin {

namespace {

struct WordEntry {
  ChatLinkWord Word;
  const char *Text;
};

// The size must match the list: a spare entry would have a null Text, which turns into an empty
// word that fits any address.
constexpr std::array<WordEntry, 17> kWords = {{
    {ChatLinkWord::TFCancel, "TFCancel"},
    {ChatLinkWord::TFAccept, "TFAccept"},
    {ChatLinkWord::TFdecline, "TFdecline"},
    {ChatLinkWord::TFStop, "TFStop"},
    {ChatLinkWord::File, "File://"},
    {ChatLinkWord::AHCancel, "AHCancel"},
    {ChatLinkWord::AHdecline, "AHdecline"},
    {ChatLinkWord::AHAccept, "AHAccept"},
    {ChatLinkWord::AHStop, "AHStop"},
    {ChatLinkWord::VHCancel, "VHCancel"},
    {ChatLinkWord::VHdecline, "VHdecline"},
    {ChatLinkWord::VHAccept, "VHAccept"},
    {ChatLinkWord::VHStop, "VHStop"},
    {ChatLinkWord::RHCancel, "RHCancel"},
    {ChatLinkWord::RHdecline, "RHdecline"},
    {ChatLinkWord::RHAccept, "RHAccept"},
    {ChatLinkWord::RHStop, "RHStop"},
}};

} // namespace

QString ChatLinkWordText(ChatLinkWord word) {
  for (const auto &w : kWords) {
    if (w.Word == word) {
      return QString::fromLatin1(w.Text);
    }
  }
  return {};
}

QString ChatLinkArgument(const QString &address) {
  qsizetype at = address.indexOf(u'_');
  if (at < 0) {
    return {};
  }
  return address.mid(at + 1);
}

QString StripChatLinkAddress(const QString &raw) {
  QString address = raw;
  // This goes before the plain "about:", which would otherwise leave "blank" behind:
  // "about:blankTFStop_7" must become "TFStop_7".
  address.remove(QStringLiteral("about:blank"), Qt::CaseSensitive);
  address = address.trimmed();
  address.remove(QStringLiteral("about:"), Qt::CaseSensitive);
  return address.trimmed();
}

ChatViewAction ParseChatViewAddress(const QString &raw) {
  ChatViewAction action;
  QString address = StripChatLinkAddress(raw);
  for (const auto &w : kWords) {
    QString word = QString::fromLatin1(w.Text);
    if (!address.startsWith(word, Qt::CaseInsensitive)) {
      continue;
    }
    action.Word = w.Word;
    action.Argument = ChatLinkArgument(address);
    if (w.Word == ChatLinkWord::File) {
      action.What = ChatViewAction::Kind::File;
      action.Path = action.Argument;
      action.Path.replace(QStringLiteral("%20"), QStringLiteral(" "));
    } else {
      action.What = ChatViewAction::Kind::Action;
    }
    return action;
  }
  // Only web pages leave the view, and only for the desktop's browser.
  if (address.startsWith(QStringLiteral("http://"), Qt::CaseInsensitive) ||
      address.startsWith(QStringLiteral("https://"), Qt::CaseInsensitive)) {
    action.What = ChatViewAction::Kind::Web;
    action.Address = address;
  }
  return action;
}

} // namespace zarvelin
