/*
 * Decides whether a page may have a control, and edits the list of origins that may. Page
 * addresses and typed text both go through OriginOf, so that the exact string comparison in
 * DecideCreate works. The list is read from the registry file on each call, and nothing here keeps
 * it in memory.
 */
#include "controls/pagehost/page_origins.h"

#include "controls/axframe/ax_registry.h"

namespace zarvelin::pagehost {

std::optional<QString> OriginOf(const QUrl &url) {
  const QString scheme = url.scheme().toLower();
  if (!url.isValid() || (scheme != "http" && scheme != "https") || url.host().isEmpty())
    return std::nullopt;
  QString origin = scheme + "://" + url.host().toLower();
  const int port = url.port();
  // Port 8080 is kept and 443 is dropped for https, but 443 stays for http.
  if (port != -1 && !(scheme == "http" && port == 80) && !(scheme == "https" && port == 443))
    origin += ":" + QString::number(port);
  return origin;
}

std::optional<QString> ParseOrigin(const QString &text) {
  const QUrl url(text.trimmed(), QUrl::StrictMode);
  // User info, path, query and fragment are refused here because OriginOf would silently leave
  // them out. A single "/" is accepted.
  if (!url.userInfo().isEmpty() || !(url.path().isEmpty() || url.path() == "/") || url.hasQuery() ||
      url.hasFragment()) {
    return std::nullopt;
  }
  return OriginOf(url);
}

QStringList AllowedOrigins(const std::filesystem::path &registry) {
  const ax::RegistryFile file(registry);
  const auto value = file.Value(kPageHostKey, kAllowedOriginsValue);
  if (!value)
    return {};
  return QString::fromStdString(*value).split(' ', Qt::SkipEmptyParts);
}

bool SetOriginAllowed(const std::filesystem::path &registry, const QString &origin, bool allowed) {
  QStringList list = AllowedOrigins(registry);
  // Removing first means that allowing an origin twice leaves one entry. The comparison is exact,
  // so `origin` must already be normalised.
  list.removeAll(origin);
  if (allowed)
    list.append(origin);
  ax::RegistryFile file(registry);
  file.SetValue(kPageHostKey, kAllowedOriginsValue, list.join(' ').toStdString());
  return file.Save();
}

CreateDecision DecideCreate(const QUrl &page, const QString &classid,
                            const std::filesystem::path &registry) {
  CreateDecision d;
  const auto origin = OriginOf(page);
  if (!origin || !AllowedOrigins(registry).contains(*origin)) {
    d.refusal = "origin not allowed: " + (origin ? *origin : page.scheme() + ":");
    return d;
  }
  const auto clsid = ax::Guid::Parse(classid.trimmed().toStdString());
  // Text that is no id and an id that is not known get the same refusal. A later refusal leaves
  // `entry` set, so callers must go by `refusal`.
  d.entry = clsid ? ax::FindClassByClsid(*clsid) : nullptr;
  if (d.entry == nullptr) {
    d.refusal = "unknown class";
    return d;
  }
  if (!d.entry->safeForScripting) {
    d.refusal = "not safe for scripting";
    return d;
  }
  const auto library = ax::RegisteredLibrary(*clsid, registry);
  if (!library) {
    d.refusal = "class not registered";
    return d;
  }
  d.library = *library;
  return d;
}

} // namespace zarvelin::pagehost
