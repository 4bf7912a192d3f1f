#pragma once
// Which pages may create controls: the allowed origins in the registry file
// (key Software\Zarvelin\PageHost, value AllowedOrigins: space-separated
// scheme://host[:port], exact match in lower case with default ports
// dropped; empty by default), and the checks a page's <object> passes
// before anything is loaded.
//
// Thread: the host's UI thread.
#include <QString>
#include <QStringList>
#include <QUrl>

#include <filesystem>
#include <optional>
#include <string>

#include "controls/axframe/ax_tables.h"

namespace zarvelin::pagehost {

inline constexpr const char *kPageHostKey = "Software\\Zarvelin\\PageHost";
inline constexpr const char *kAllowedOriginsValue = "AllowedOrigins";

// The origin of an http or https address ("http://127.0.0.1:8080"), or
// nullopt for any other scheme or no host.
std::optional<QString> OriginOf(const QUrl &url);
// An origin as a person types it, normalised the same way; nullopt when it
// is not one (a path, a query, another scheme).
std::optional<QString> ParseOrigin(const QString &text);

QStringList AllowedOrigins(const std::filesystem::path &registry);
// Adds or removes one origin; false when the file cannot be written.
bool SetOriginAllowed(const std::filesystem::path &registry, const QString &origin, bool allowed);

// What may be created for a page's <object classid="clsid:...">.
struct CreateDecision {
  const ax::ControlClassEntry *entry = nullptr;
  std::filesystem::path library; // when allowed
  QString refusal;               // when not
};

// In order: the page's origin is allowed; the class is known and safe for
// scripting; the registry names its library (no AppDir fallback).
CreateDecision DecideCreate(const QUrl &page, const QString &classid,
                            const std::filesystem::path &registry);

} // namespace zarvelin::pagehost
