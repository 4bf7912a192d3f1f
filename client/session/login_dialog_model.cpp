/*
 * Holds the login dialog's decisions and applies the network form's values to the settings.
 * LoadNames picks the newest name and FillRemembered loads its row; Accept then stores the login
 * and builds the request through the injected builder. The private filledFor_ separates a password
 * loaded from the store from one the user typed, so a change of name removes only the former.
 */
#include "client/session/login_dialog_model.h"

#include "client/session/branding.h"
#include "client/session/login_users.h"
#include "client/session/session_services.h"
#include "client/session/system_set.h"
#include "shared/base/blanks.h"
#include "shared/base/ini_file.h"

namespace zarvelin {

namespace {

// Blanks around the number are allowed, while the message quotes the text as typed. The error
// pointer must not be null.
std::optional<std::int32_t> ParsePort(const std::string &text, std::string *error) {
  auto value = IniFile::ParseInteger(TrimBlanks(text));
  if (!value) {
    *error = "'" + text + "' is not a valid integer value";
  }
  return value;
}

} // namespace

TLoginDialogModel::TLoginDialogModel(TLoginUsers &users, RequestBuilder build)
    : users_(users), build_(std::move(build)) {}

void TLoginDialogModel::LoadNames() {
  Names = users_.Names();
  if (Names.empty()) {
    ActiveControl = Focus::Name;
    return;
  }
  LoginName = Names.front();
  FillRemembered();
  ActiveControl = Focus::Password;
}

// A typed password survives a change of name, because filledFor_ is then empty. If the kept
// password of A was filled in and the name becomes B, which has none, Password is cleared and
// filledFor_ reset. An empty name leaves the form as it is.
void TLoginDialogModel::FillRemembered() {
  const std::string name(TrimBlanks(LoginName));
  if (name.empty()) {
    return;
  }
  auto row = users_.Find(name);
  if (!row) {
    SaveAccount = false;
    Invisible = true;
    if (filledFor_ && *filledFor_ != name) {
      // A password filled in for another name never goes out for this one.
      Password.clear();
    }
    filledFor_.reset();
    return;
  }
  SaveAccount = row->IsSave;
  std::optional<std::string> kept;
  if (row->IsSave && !row->UserPwd.empty()) {
    kept = users_.Password(*row);
  }
  if (kept) {
    Password = *kept;
    filledFor_ = name;
  } else if (filledFor_ && *filledFor_ != name) {
    Password.clear();
    filledFor_.reset();
  }
  // Any stored state other than online ticks the box.
  Invisible = row->LoginState != kLoginStateOnline;
}

std::optional<TLoginRequest> TLoginDialogModel::Accept(std::string *message) {
  const std::string name(TrimBlanks(LoginName));
  if (name.empty()) {
    if (message != nullptr) {
      *message = kEnterUserNameText;
    }
    return std::nullopt;
  }
  // Stored before the request goes out, so the login is remembered whether or not the server
  // accepts it. Trimming served only the empty check; both calls get the name as typed.
  users_.Remember(LoginName, Password, Invisible, SaveAccount);
  return build_(LoginName, Password, Invisible);
}

void TLoginDialogModel::DeleteUser() {
  const std::string name(TrimBlanks(LoginName));
  if (name.empty()) {
    return;
  }
  users_.Delete(name);
  // Reloading moves the form on to the newest remaining name.
  LoadNames();
}

bool ApplyNetworkSettings(TSystemSet &settings, const TNetworkFormValues &values,
                          std::string *error) {
  std::string ignored;
  std::string &why = error != nullptr ? *error : ignored;
  // Choice 0 becomes type 1, which means no proxy. The proxy port is then not parsed, so bad text
  // there cannot block OK, and the stored proxy values stay for later use.
  const std::int32_t proxyType = values.ProxyChoice + 1;
  // Every number is checked before anything changes, so a typing error
  // leaves the settings as they were.
  auto port = ParsePort(values.Port, &why);
  if (!port) {
    return false;
  }
  std::optional<std::int32_t> proxyPort;
  if (proxyType != 1) {
    proxyPort = ParsePort(values.ProxyPort, &why);
    if (!proxyPort) {
      return false;
    }
  }
  TNetwork &n = settings.Network;
  n.ProxyType = proxyType;
  n.CurrentServer = CutToGbkCapacity(values.Server, TSystemSet::kServerCapacity);
  n.CurrentPort = *port;
  if (proxyType != 1) {
    n.ProxyServer = CutToGbkCapacity(values.ProxyServer, TSystemSet::kServerCapacity);
    n.ProxyPort = *proxyPort;
    n.UserName = CutToGbkCapacity(values.ProxyUserName, TSystemSet::kServerCapacity);
    n.Password = CutToGbkCapacity(values.ProxyPassword, TSystemSet::kPasswordCapacity);
  }
  settings.SaveAll();
  return true;
}

std::string BrandCaption(const TSystemSet &settings) {
  return GetBrandCaption(settings.FilePath().parent_path());
}

} // namespace zarvelin
