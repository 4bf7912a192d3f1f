/*
 * Decides which addresses a web notice may fetch, limits its window size and turns downloaded
 * bytes into text. Both address functions end in the same check, and decoding tries a declared
 * character set before it guesses.
 */
#include "client/chat/notice_web_page.h"

#include "shared/base/gbk.h"

#include <QStringDecoder>
#include <algorithm>
#include <string>

namespace zarvelin {

namespace {

bool IsFetchable(const QUrl &url) {
  if (!url.isValid() || url.isRelative() || url.host().isEmpty()) {
    return false;
  }
  const QString scheme = url.scheme().toLower();
  return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

// The value after the first "charset=" in `text`, without quotes; empty when
// there is none.
QByteArray CharsetIn(const QByteArray &text) {
  // Lower-casing lets IsGbkName() compare exactly: a header with charset="GBK" yields gbk.
  const QByteArray lower = text.toLower();
  const qsizetype at = lower.indexOf("charset=");
  if (at < 0) {
    return {};
  }
  qsizetype i = at + 8;
  while (i < lower.size() && (lower[i] == '"' || lower[i] == '\'' || lower[i] == ' ')) {
    ++i;
  }
  qsizetype end = i;
  while (end < lower.size()) {
    const char c = lower[end];
    const bool nameChar = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '_' || c == '.' || c == ':';
    if (!nameChar) {
      break;
    }
    ++end;
  }
  return lower.mid(i, end - i);
}

QString FromGbk(const QByteArray &body) {
  const std::string utf8 = GbkToUtf8(std::string_view(body.constData(), body.size()));
  return QString::fromStdString(utf8);
}

bool IsGbkName(const QByteArray &name) {
  return name == "gb2312" || name == "gbk" || name == "gb18030" || name == "x-gbk" ||
         name == "cp936" || name == "windows-936" || name == "x-euc-cn" || name == "euc-cn";
}

} // namespace

std::optional<QUrl> WebNoticeAddress(const QString &address) {
  const QUrl url(address.trimmed(), QUrl::TolerantMode);
  if (!IsFetchable(url)) {
    return std::nullopt;
  }
  return url;
}

std::optional<QUrl> WebNoticeAddress(const QUrl &base, const QString &address) {
  const QUrl relative(address.trimmed(), QUrl::TolerantMode);
  if (!relative.isValid()) {
    return std::nullopt;
  }
  const QUrl url = base.resolved(relative);
  // Checked after resolving, because an address with its own scheme replaces the base altogether,
  // so an http page could otherwise lead to a file address.
  if (!IsFetchable(url)) {
    return std::nullopt;
  }
  return url;
}

WebNoticeSize ClampWebNoticeSize(std::int32_t width, std::int32_t height) {
  using namespace web_notice;
  // A record asking for 1000 x 50 gets 700 x 100.
  return WebNoticeSize{std::clamp<std::int32_t>(width, kMinWidth, kMaxWidth),
                       std::clamp<std::int32_t>(height, kMinHeight, kMaxHeight)};
}

QString DecodeWebNoticePage(const QByteArray &body, const QByteArray &contentType) {
  QByteArray charset = CharsetIn(contentType);
  if (charset.isEmpty()) {
    // Only the first 2048 bytes are searched, so a declaration further down has no effect.
    charset = CharsetIn(body.left(2048));
  }
  if (IsGbkName(charset)) {
    return FromGbk(body);
  }
  if (!charset.isEmpty()) {
    QStringDecoder decoder(charset.constData());
    // A name Qt has no decoder for is treated like a missing declaration and falls through to the
    // guess below.
    if (decoder.isValid()) {
      return decoder.decode(body);
    }
  }
  QStringDecoder utf8(QStringDecoder::Utf8);
  // The conversion happens on assignment to the QString, so hasError() has to be asked afterwards.
  QString text = utf8.decode(body);
  if (!utf8.hasError()) {
    return text;
  }
  return FromGbk(body);
}

} // namespace zarvelin
