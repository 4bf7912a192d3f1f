// Fuzzes the way a received contact message reaches the chat view: the
// peer's bytes as a 104 body, the deciphered text, the message HTML our code
// builds around it, and the view's document parsing that HTML.
//
// Input: byte 0 picks the form of the rest (bit 0 set: a 104 body as the
// frame reader hands it over; clear: the plain GBK text of a message, put
// into a record and encoded by us, so that every input reaches the HTML);
// byte 1 is the length of the sender's nickname (GBK) that follows it; the
// rest is the body or the text.
//
// A fault: a link that is not an http or https address, a picture from
// anywhere but the program's own picture folders, a message that changes
// what came before it in the view, or a text that does not come out as the
// peer wrote it (emoticon codes and picture markers excepted: they become
// pictures).
#include "client/chat/chat_document.h"
#include "client/chat/chat_html.h"
#include "client/chat/chat_links.h"
#include "client/chat/emoticon_table.h"
#include "shared/base/app_dir.h"
#include "shared/base/gbk.h"
#include "shared/base/string_cipher.h"
#include "shared/protocol/conversation_records.h"

#include <QDir>
#include <QString>

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

using namespace zarvelin;

namespace {

void Fail(const char *what, const QString &detail) {
  std::fprintf(stderr, "chat_html_fuzz: %s: %s\n", what, detail.toUtf8().constData());
  std::abort();
}

// The text the view shows for chat text, as ChatTextToHtml's rules say:
// links keep their text, picture markers and emoticon codes become pictures
// (no text), CR shows as a blank and a line break, the rest as it is.
QString ShownText(QStringView text) {
  static const QString kLink = QStringLiteral("http://");
  static const QString kStart = QString::fromLatin1(kPictureMarkerStart);
  static const QString kEnd = QString::fromLatin1(kPictureMarkerEnd);
  QString out;
  qsizetype i = 0;
  while (i < text.size()) {
    QStringView rest = text.mid(i);
    if (rest.startsWith(kLink)) {
      qsizetype j = i;
      while (j < text.size() && text[j] != u' ' && text[j] != u'\r' && text[j] != u'\n') {
        ++j;
      }
      out += text.mid(i, j - i);
      i = j;
      continue;
    }
    if (rest.startsWith(kStart)) {
      const qsizetype end = text.indexOf(kEnd, i + kStart.size());
      if (end >= 0 && IsPictureTransferId(text.mid(i + kStart.size(), end - i - kStart.size()))) {
        i = end + kEnd.size();
        continue;
      }
    }
    qsizetype length = 0;
    if (EmoticonAt(text, i, &length) != 0) {
      i += length;
      continue;
    }
    out += text[i] == u'\r' ? QStringLiteral(" \n") : QString(text[i]);
    ++i;
  }
  return out;
}

bool AllowedPicture(const QString &source) {
  const QString root = QString::fromStdString(AppDir().string()) + u'/';
  if (!source.startsWith(root) || QDir::cleanPath(source) != source) {
    return false;
  }
  const QString relative = source.mid(root.size());
  return relative.startsWith(QLatin1String("Face/")) ||
         relative.startsWith(QLatin1String("Images/"));
}

void CheckDocument(const ChatDocument &doc) {
  const ChatDocument::Rendered r = doc.RenderForTextBrowser();
  for (const QString &link : r.Links) {
    const ChatViewAction action = ParseChatViewAddress(link);
    if (!link.startsWith(QLatin1String("http://")) || action.What != ChatViewAction::Kind::Web) {
      Fail("a link that is not a web address", link);
    }
  }
  for (const QString &source : r.Images) {
    if (!AllowedPicture(source)) {
      Fail("a picture from outside the program's folders", source);
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const bool rawBody = (data[0] & 1) != 0;
  const std::size_t nickLength = std::min<std::size_t>(data[1], size - 2);
  const std::string nickGbk(reinterpret_cast<const char *>(data + 2), nickLength);
  const std::span<const std::uint8_t> rest(data + 2 + nickLength, size - 2 - nickLength);

  std::vector<std::uint8_t> body;
  if (rawBody) {
    body.assign(rest.begin(), rest.end());
  } else {
    TChatMessage m;
    m.SendTime = "2024-05-03 14:05:09";
    m.SenderId = 1001;
    m.Members = *MakeChatMembers({1001, 1002});
    m.FontName = "宋体";
    const std::string plain(reinterpret_cast<const char *>(rest.data()),
                            std::min<std::size_t>(rest.size(), TChatMessage::kMaxPlainText));
    SetChatCipherBytes(m, EncipherString(plain));
    body = EncodeChatMessageBody(m);
  }
  const auto decoded = DecodeChatMessageBody(body);
  if (!decoded.ok()) {
    return 0;
  }
  const TChatMessage &message = decoded.Record;

  // As the chat window shows a received message.
  const QString text = QString::fromStdString(GbkToUtf8(DecipherChatText(message)));
  const QString name = QString::fromStdString(GbkToUtf8(nickGbk));
  const QString sendTime = QString::fromStdString(message.SendTime);
  ChatFont font;
  font.Name = QString::fromStdString(message.FontName);
  font.Color = static_cast<std::uint32_t>(message.FontColor);
  font.Size = message.FontSize;
  font.Bold = message.Bold;
  font.Italic = message.Italic;
  font.Underline = message.Underline;
  font.StrikeOut = message.StrikeOut;
  const QString headText = ChatMessageHeadText(name, sendTime);

  ChatDocument doc;
  doc.AppendHtml(ChatMessageHtml(headText, text, font));
  CheckDocument(doc);

  // The text comes out as written: the head, then the body (its block ends
  // in the blank our markup adds).
  const QString expected = ShownText(headText) + u'\n' + ShownText(text) + QStringLiteral(" \n");
  if (doc.BodyText() != expected) {
    Fail("the text changed", doc.BodyText() + QStringLiteral(" <> ") + expected);
  }

  // Appended after other content, the message cannot reach into it.
  ChatDocument view;
  view.AppendHtml(QStringLiteral("<span id=\"ours\">x</span>"));
  view.AppendHtml(ChatBodyHtml(text, font));
  if (view.InnerText(QStringLiteral("ours")).value_or(QString()) != QLatin1String("x")) {
    Fail("the message changed what came before it", view.BodyHtml());
  }
  CheckDocument(view);
  return 0;
}
