#pragma once
// TLoginDialogModel: what the login dialog (TfrmLogin) decides, without
// widgets. The form mirrors its fields in its boxes and calls it on each
// user action.
//
//   LoadNames        the remembered names, newest first; the first is chosen
//                    and its remembered data filled in
//   FillRemembered   the row of the typed name: "保存用户名和密码", the kept
//                    password and the invisible choice; a password filled
//                    in for another name is taken out again
//   Accept           OK: an empty name is refused with "请输入用户名！";
//                    otherwise the login is remembered and the request built
//   DeleteUser       forgets the typed name
//   ApplyNetworkSettings  the network settings form's values into system.ini
//
// Thread: UI thread.
#include "shared/protocol/session_records.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zarvelin {

class TLoginUsers;
class TSystemSet;
struct TNetworkFormValues;

inline constexpr const char *kEnterUserNameText = "请输入用户名！";

class TLoginDialogModel {
public:
  using RequestBuilder = std::function<TLoginRequest(const std::string &name,
                                                     const std::string &password, bool invisible)>;

  TLoginDialogModel(TLoginUsers &users, RequestBuilder build);

  enum class Focus { Name, Password };

  // The form's state.
  std::vector<std::string> Names;
  std::string LoginName;
  std::string Password;
  bool SaveAccount = false;
  bool Invisible = false;
  Focus ActiveControl = Focus::Name;

  void LoadNames();
  void FillRemembered();
  // OK. Without a name: false, with the text to show in `message`. With
  // one: the login is remembered and the request is returned.
  std::optional<TLoginRequest> Accept(std::string *message);
  void DeleteUser();

private:
  TLoginUsers &users_;
  RequestBuilder build_;
  // The name whose kept password is in Password, if any.
  std::optional<std::string> filledFor_;
};

// The network settings form's OK: ProxyType := the choice + 1, the server
// (cut to 20), the port, and for a proxy its server, port, user name and
// password; then system.ini is saved. A port that is not a number changes
// nothing: false, with the conversion error in `error`.
bool ApplyNetworkSettings(TSystemSet &settings, const TNetworkFormValues &values,
                          std::string *error);

// GetBrandCaption (branding.h) of the settings' program folder: the product
// caption in window captions.
std::string BrandCaption(const TSystemSet &settings);

} // namespace zarvelin
