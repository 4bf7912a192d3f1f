#pragma once
// What the registration window and the network settings form decide,
// without widgets: the checks of a new account (in their order, the first
// failure wins), the registration and name-check requests, the checks of
// the network settings form, and the waiting animation's ticks.
//
// Thread: UI thread.
#include "client/session/form_texts.h"
#include "client/session/session_services.h"
#include "shared/base/clock.h"
#include "shared/protocol/session_records.h"

#include <functional>
#include <string>
#include <variant>

namespace zarvelin {

inline constexpr const char *kBadLoginNameText = "用户名格式不正确！";
inline constexpr const char *kBadPasswordText = "密码格式不正确！";
inline constexpr const char *kBadEmailText = "Email输入错误！";
inline constexpr const char *kEmptyServerText = "服务器地址不能为空！";
inline constexpr const char *kRegistrationFailedTitle = "注册失败";
inline constexpr const char *kRegistrationTimeoutText = "注册超时！";
inline constexpr const char *kRegisteringText = "正在申请帐号：。。。。。。。。。。";
inline constexpr const char *kRegisteringTickText = "正在申请帐号：";

enum class TRegistrySex { Male, Female, Secret };

// The registration window's boxes as typed.
struct TRegistryInput {
  std::string LoginName;
  std::string Password;
  std::string PasswordConfirm;
  std::string Nickname;
  std::string Email;
  TRegistrySex Sex = TRegistrySex::Female;
  std::string Province;
  std::string City;
};

// Blanks (space, tab, line ends) off both ends, as the forms trim.
std::string TrimFormText(const std::string &text);

// The checks of "同意使用条款  注册" on trimmed texts; the first failing
// check's message, or the request (the password as the lower-case MD5 of
// its trimmed text; every text cut to its field on a character boundary).
std::variant<std::string, TRegisterRequest> BuildRegisterRequest(const TRegistryInput &input);

// "检测用户名": the trimmed name must be 5 to 20 bytes; else the message.
std::variant<std::string, TNameCheck> BuildNameCheck(const std::string &loginName);

// The row of the proxy list for a stored ProxyType (1 to 3 are rows 0 to 2;
// anything else "不使用代理").
int ProxyChoiceOf(std::int32_t proxyType);

// "确定" of the network settings form: the message of the first failing
// check, or empty when the dialog may end with OK. The proxy fields are
// checked only while a proxy kind is chosen.
std::string CheckNetworkForm(const TNetworkFormValues &values);

// The animation window's timer: started when the window shows, each tick
// sets the label; the 21st gives up (stops, then `gaveUp`).
//
// Thread: UI thread (the timer service's).
class TRegistrationTicker {
public:
  TRegistrationTicker(TimerService &timers, std::function<void(const std::string &)> label,
                      std::function<void()> gaveUp);
  ~TRegistrationTicker();
  TRegistrationTicker(const TRegistrationTicker &) = delete;
  TRegistrationTicker &operator=(const TRegistrationTicker &) = delete;

  void Start();
  void Stop();
  bool Running() const { return timer_ != 0; }
  int TickCount() const { return tickCount_; }

private:
  void Tick();

  TimerService &timers_;
  std::function<void(const std::string &)> label_;
  std::function<void()> gaveUp_;
  TimerId timer_ = 0;
  int tickCount_ = 0;
};

inline constexpr Millis kRegistrationTickMs = 1000;
inline constexpr int kRegistrationMaxTicks = 20;

} // namespace zarvelin
