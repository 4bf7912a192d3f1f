/*
 * Builds the HTML strings of a chat view, from single links and notice lines to whole messages. A
 * message is a head and a body, and the text of both runs through ChatTextToHtml, which turns it
 * into links, picture placeholders, emoticon images and escaped characters. A picture's transfer
 * id travels inside a marker and comes back as the id of its placeholder image, so the code that
 * makes, wraps and checks ids must agree on one form. Parameters whose names end in Html are
 * inserted as they are, while other text is escaped or filtered on its way in.
 */
#include "client/chat/chat_html.h"

#include "client/chat/emoticon_table.h"
#include "shared/base/app_dir.h"
#include "shared/base/gbk.h"
#include "shared/base/md5.h"

namespace zarvelin {

namespace {

QString AppDirText() {
  return QString::fromStdString(AppDir().string());
}

// Each character is looked at once and the output is not scanned again, so an "&" that belongs to
// a new entity is not escaped twice. Single quotes pass unchanged, which is why escaped attribute
// values here stand between double quotes.
void AppendEscaped(QString &out, QChar c, bool attribute) {
  switch (c.unicode()) {
  case u'&':
    out += QLatin1String("&amp;");
    break;
  case u'<':
    out += QLatin1String("&lt;");
    break;
  case u'>':
    out += QLatin1String("&gt;");
    break;
  case u'"':
    if (attribute) {
      out += QLatin1String("&quot;");
    } else {
      out += c;
    }
    break;
  default:
    out += c;
  }
}

// One character of chat text outside links, markers and codes.
void AppendChatChar(QString &out, QChar c) {
  // The break hangs on CR alone, so the "\r\n" of a message gives one line break: "a\r\nb" becomes
  // "a&nbsp;<br>\nb", and HTML treats the LF left over as white space. Spaces become "&nbsp;"
  // because HTML would fold a run of them into one.
  if (c == u'\r') {
    out += QLatin1String("&nbsp;<br>");
  } else if (c == u' ') {
    out += QLatin1String("&nbsp;");
  } else {
    AppendEscaped(out, c, false);
  }
}

bool IsLinkEnd(QChar c) {
  return c == u' ' || c == u'\r' || c == u'\n';
}

// Compares with '0' to '9' directly, so digits of other scripts fail. A `min` of 1 rejects an
// empty part.
bool AllDigits(QStringView s, qsizetype min, qsizetype max) {
  if (s.size() < min || s.size() > max) {
    return false;
  }
  for (QChar c : s) {
    if (c < u'0' || c > u'9') {
      return false;
    }
  }
  return true;
}

} // namespace

QString ChatPictureSource(QStringView relative) {
  return AppDirText() + u'/' + relative.toString();
}

QString HtmlEscapeText(QStringView text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    AppendEscaped(out, c, false);
  }
  return out;
}

QString HtmlEscapeAttribute(QStringView text) {
  QString out;
  out.reserve(text.size());
  for (QChar c : text) {
    AppendEscaped(out, c, true);
  }
  return out;
}

QString EmoticonImageHtml(int n) {
  return QLatin1String("<img src=\"") +
         HtmlEscapeAttribute(ChatPictureSource(EmoticonPicturePath(n))) +
         QLatin1String("\" align=\"absMiddle\" hspace=\"1\" >");
}

QString ChatTextToHtml(QStringView text) {
  static const QString kLink = QStringLiteral("http://");
  static const QString kStart = QString::fromLatin1(kPictureMarkerStart);
  static const QString kEnd = QString::fromLatin1(kPictureMarkerEnd);
  QString out;
  out.reserve(text.size() * 2);
  qsizetype i = 0;
  const qsizetype n = text.size();
  while (i < n) {
    QStringView rest = text.mid(i);
    if (rest.startsWith(kLink)) {
      qsizetype j = i;
      while (j < n && !IsLinkEnd(text[j])) {
        ++j;
      }
      QStringView link = text.mid(i, j - i);
      out += QLatin1String("<a href=\"") + HtmlEscapeAttribute(link) +
             QLatin1String("\" target=\"_blank\"><font color=\"#0000ff\">") + HtmlEscapeText(link) +
             QLatin1String("</font></a>");
      i = j;
      continue;
    }
    if (rest.startsWith(kStart)) {
      qsizetype idStart = i + kStart.size();
      qsizetype end = text.indexOf(kEnd, idStart);
      if (end >= 0) {
        QStringView id = text.mid(idStart, end - idStart);
        // This check is what allows the id to be written below without quotes or escaping: a valid
        // id holds only digits, the letters A to F and underscores. If it fails, or there is no
        // end marker, the "[" goes out as text and scanning resumes one character later, so a link
        // or emoticon code further on is still found.
        if (IsPictureTransferId(id)) {
          out += QLatin1String("<img id=") + id.toString() + QLatin1String(" src=\"") +
                 HtmlEscapeAttribute(ChatPictureSource(QString::fromLatin1(kProgressPicture))) +
                 QLatin1String("\" hspace=\"2\" vspace=\"2\">");
          i = end + kEnd.size();
          continue;
        }
      }
    }
    qsizetype codeLength = 0;
    // Zero means that no code starts here; otherwise EmoticonAt has also reported how many
    // characters to skip.
    if (int face = EmoticonAt(text, i, &codeLength); face != 0) {
      out += EmoticonImageHtml(face);
      i += codeLength;
      continue;
    }
    AppendChatChar(out, text[i]);
    ++i;
  }
  return out;
}

QString ChatPathToHtml(QStringView path) {
  QString out;
  out.reserve(path.size() * 2);
  for (QChar c : path) {
    AppendChatChar(out, c);
  }
  return out;
}

QString PictureMarker(QStringView transferId) {
  return QLatin1String(kPictureMarkerStart) + transferId.toString() +
         QLatin1String(kPictureMarkerEnd);
}

// The digest is taken over the GBK bytes of the name, not its UTF-8 bytes. For names beyond ASCII
// the two differ, so dropping the conversion would change the ids.
QString PictureNameDigest(const QString &fileName) {
  return QString::fromStdString(Md5HexUpper(Utf8ToGbk(fileName.toStdString())));
}

QString MakePictureTransferId(std::uint32_t userId, std::uint32_t peerId, const QString &fileName,
                              std::uint32_t tick) {
  // User 7, peer 9 and tick 1234 give "7_9_", the 32 digest digits, then "_1234". The digest holds
  // no "%", so the arg call after it still fills the right place.
  return QStringLiteral("%1_%2_%3_%4")
      .arg(userId)
      .arg(peerId)
      .arg(PictureNameDigest(fileName))
      .arg(tick);
}

// Splits at the first three underscores. A fourth one ends up in the last part, where AllDigits
// rejects it.
bool IsPictureTransferId(QStringView id) {
  // digits _ digits _ 32 upper-case hex _ digits
  qsizetype a = id.indexOf(u'_');
  if (a < 0) {
    return false;
  }
  qsizetype b = id.indexOf(u'_', a + 1);
  if (b < 0) {
    return false;
  }
  qsizetype c = id.indexOf(u'_', b + 1);
  if (c < 0) {
    return false;
  }
  // Ten digits are enough for the largest 32-bit value, 4294967295. The form is checked but not
  // the range, so 9999999999 passes too.
  if (!AllDigits(id.mid(0, a), 1, 10) || !AllDigits(id.mid(a + 1, b - a - 1), 1, 10) ||
      !AllDigits(id.mid(c + 1), 1, 10)) {
    return false;
  }
  QStringView digest = id.mid(b + 1, c - b - 1);
  if (digest.size() != 32) {
    return false;
  }
  for (QChar ch : digest) {
    bool hex = (ch >= u'0' && ch <= u'9') || (ch >= u'A' && ch <= u'F');
    if (!hex) {
      return false;
    }
  }
  return true;
}

// Swaps the byte order, since the value keeps red lowest and HTML wants red first. For 0x80FF the
// hex text "80FF" is padded to "0080FF", and its pairs taken from the back give "FF8000".
QString ChatColorDigits(std::uint32_t color) {
  QString hex = QString::number(color, 16).toUpper();
  if (hex.size() < 6) {
    hex = QString(6 - hex.size(), u'0') + hex;
  }
  return hex.mid(4, 2) + hex.mid(2, 2) + hex.mid(0, 2);
}

// ChatBodyHtml writes the name into the style without quotes, where a ";" would end the
// font-family entry and a '"' the whole attribute.
QString SanitizeFontName(QStringView name) {
  QString out;
  out.reserve(name.size());
  for (QChar c : name) {
    if (c != u'"' && c != u'<' && c != u'>' && c != u';' && c != u'&') {
      out += c;
    }
  }
  return out;
}

QString ChatMessageHeadText(const QString &name, const QString &sendTime) {
  return name + u' ' + sendTime + QStringLiteral(" ：");
}

QString WebChatMessageHeadText(const QString &name) {
  return name + QStringLiteral(" ：");
}

QString UndeliveredHeadName(const QString &receiverName) {
  return QStringLiteral("【以下消息没有成功发送给收件人“") + receiverName + QStringLiteral("”】");
}

// The head goes through the same conversion as chat text, so a link or emoticon code inside a name
// is converted as well.
QString ChatHeadHtml(const QString &headText) {
  return QLatin1String("<DIV style=\"padding-bottom:2px;color:") + QLatin1String(kChatHeaderColor) +
         QLatin1String("\"><u>") + ChatTextToHtml(headText) + QLatin1String("</u></DIV>");
}

QString ChatBodyHtml(const QString &text, const ChatFont &font) {
  QString html = QLatin1String("<DIV style=\"padding-left:9px;padding-bottom:2px;");
  html += QLatin1String(";font-family:") + SanitizeFontName(font.Name);
  html += QLatin1String(";color:#") + ChatColorDigits(font.Color);
  html += QLatin1String(";font-size:") + QString::number(font.Size) + QLatin1String("pt");
  if (font.Bold) {
    html += QLatin1String(";font-weight:bold");
  }
  if (font.Italic) {
    html += QLatin1String(";font-style:italic");
  }
  // Underline and strike-out share one entry, because a second text-decoration in the same style
  // would replace the first.
  html += QLatin1String(";text-decoration:");
  if (font.Underline) {
    html += QLatin1String(" underline ");
  }
  if (font.StrikeOut) {
    html += QLatin1String(" line-through ");
  }
  html += QLatin1String("\">") + ChatTextToHtml(text) + QLatin1String(" </DIV>");
  return html;
}

QString ChatMessageHtml(const QString &headText, const QString &text, const ChatFont &font) {
  return ChatHeadHtml(headText) + ChatBodyHtml(text, font);
}

// Leaves a table, a row and a cell open. The box content follows, and ChatBoxEndHtml must close
// them in the same fragment.
QString ChatBoxStartHtml() {
  return QLatin1String("<table width=\"100%\" style=\"font-size:9pt;border:1px solid "
                       "#808080;background-color:#FFFFCE;padding:2px;Scolor:") +
         QLatin1String(kChatHeaderColor) +
         QLatin1String(";margin-top:2px;margin-bottom:5px;filter: alpha(opacity=80);\"><tr><td>");
}

QString ChatBoxEndHtml() {
  return QStringLiteral("</td></tr></table>");
}

QString ActionElementId(const QString &id) {
  return QStringLiteral("Action") + id;
}
QString ImageElementId(const QString &id) {
  return QStringLiteral("Image_") + id;
}
QString PercentElementId(const QString &id) {
  return QStringLiteral("Percent_") + id;
}
QString CompletedElementId(const QString &id) {
  return QStringLiteral("Completed_") + id;
}
QString UndoneElementId(const QString &id) {
  return QStringLiteral("Undone_") + id;
}

QString ChatActionHref(ChatLinkWord word, const QString &id) {
  return ChatLinkWordText(word) + u'_' + id;
}

QString ChatActionLinkHtml(ChatLinkWord word, const QString &id, const QString &title,
                           const QString &text) {
  return QLatin1String("<a href=\"") + HtmlEscapeAttribute(ChatActionHref(word, id)) +
         QLatin1String("\" title=\"") + HtmlEscapeAttribute(title) + QLatin1String("\">") +
         HtmlEscapeText(text) + QLatin1String("</a>");
}

// The path is escaped as an attribute, so its spaces stay real spaces in the address;
// ChatPathToHtml would turn them into "&nbsp;" and suits the visible text instead.
QString ChatFileLinkHtml(const QString &path, const QString &textHtml) {
  return QLatin1String("<a href=\"about:blankFile://_") + HtmlEscapeAttribute(path) +
         QLatin1String("\" >") + textHtml + QLatin1String("</a>");
}

QString ChatStatusMarkHtml(const QString &word) {
  return QLatin1String("<font color=\"#990000\">") + HtmlEscapeText(word) +
         QLatin1String("</font>");
}

// `contentHtml` is the one argument that is not escaped, so plain text has to be converted before
// it is passed in.
QString ChatNoticeLineHtml(const QString &color, QStringView picture, const QString &align,
                           const QString &contentHtml) {
  return QLatin1String("<div style=\"color:") + HtmlEscapeAttribute(color) +
         QLatin1String("\"><img src=\"") + HtmlEscapeAttribute(ChatPictureSource(picture)) +
         QLatin1String("\" align=\"") + HtmlEscapeAttribute(align) + QLatin1String("\"> ") +
         contentHtml + QLatin1String("</div>");
}

} // namespace zarvelin
