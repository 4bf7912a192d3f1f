#pragma once
// The rules of the web notice (TIEForm) that need no window: which addresses
// it may fetch, its size, the limits on what it downloads and how a page's
// bytes become text.
//
// The window shows pages as HTML in a text browser, which runs no scripts;
// only http and https addresses are ever fetched, and nothing is read from
// the local disk on a page's behalf.
//
// Thread: any (pure functions).
#include <QByteArray>
#include <QString>
#include <QUrl>
#include <cstdint>
#include <optional>

namespace zarvelin {

namespace web_notice {
inline constexpr int kDesignWidth = 688;
inline constexpr int kDesignHeight = 446;
inline constexpr int kMinWidth = 100;
inline constexpr int kMaxWidth = 700;
inline constexpr int kMinHeight = 100;
inline constexpr int kMaxHeight = 500;
// A page or picture larger than this is not shown (the download stops).
inline constexpr std::int64_t kMaxPageBytes = 4 * 1024 * 1024;
inline constexpr std::int64_t kMaxImageBytes = 2 * 1024 * 1024;
inline constexpr int kMaxImages = 32;
inline constexpr int kMaxImageSide = 4096;
} // namespace web_notice

// The address as a URL when it is an absolute http or https address with a
// host; nothing for every other scheme (file, ftp, javascript, data, ...),
// relative addresses and malformed text.
std::optional<QUrl> WebNoticeAddress(const QString &address);
// The same for an address relative to a page that was fetched from `base`.
std::optional<QUrl> WebNoticeAddress(const QUrl &base, const QString &address);

struct WebNoticeSize {
  int Width = 0;
  int Height = 0;
  bool operator==(const WebNoticeSize &) const = default;
};
// The record's size limited to 100..700 x 100..500 pixels.
WebNoticeSize ClampWebNoticeSize(std::int32_t width, std::int32_t height);

// The page's bytes as text. The character set is taken from the
// Content-Type header, else from a charset declaration near the start of the
// page; GB2312, GBK and GB18030 pages are read as GBK. Without a declaration
// the page is read as UTF-8 when it is valid UTF-8, else as GBK.
QString DecodeWebNoticePage(const QByteArray &body, const QByteArray &contentType);

} // namespace zarvelin
