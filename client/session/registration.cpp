/*
 * Turns the typed registration and network forms into a request or a message, and paces the wait
 * for a registration's answer. Text boxes are trimmed, then measured and cut in GBK bytes rather
 * than UTF-8 bytes. The two builders return a variant whose string side is the message to show.
 * The ticker keeps one repeating timer between Start and Stop and counts its ticks until it gives
 * up.
 */
#include "client/session/registration.h"

#include "client/session/system_set.h"
#include "shared/base/blanks.h"
#include "shared/base/gbk.h"
#include "shared/base/md5.h"

namespace zarvelin {

namespace {

// The limits count GBK bytes, where a Chinese character takes 2: a login name of two such
// characters is 4 bytes and refused, one of three is 6 and passes.
constexpr std::size_t kMinLoginName = 5;
constexpr std::size_t kMaxLoginName = 20;
constexpr std::size_t kMinPassword = 6;
constexpr std::size_t kMaxPassword = 16;
constexpr std::size_t kNicknameCapacity = 40;
constexpr std::size_t kEmailCapacity = 30;
constexpr std::size_t kPlaceCapacity = 6;

std::size_t GbkLength(const std::string &utf8) {
  return Utf8ToGbk(utf8).size();
}

bool IsDecimal(const std::string &text) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

} // namespace

std::string TrimFormText(const std::string &text) {
  return std::string(TrimBlanks(text, " \t\r\n"));
}

std::variant<std::string, TRegisterRequest> BuildRegisterRequest(const TRegistryInput &input) {
  const std::string name = TrimFormText(input.LoginName);
  const std::string password = TrimFormText(input.Password);
  const std::string confirm = TrimFormText(input.PasswordConfirm);
  const std::string nickname = TrimFormText(input.Nickname);
  const std::string email = TrimFormText(input.Email);
  const std::size_t nameLength = GbkLength(name);
  if (nameLength < kMinLoginName || nameLength > kMaxLoginName) {
    return std::string(kBadLoginNameText);
  }
  const std::size_t passwordLength = GbkLength(password);
  if (passwordLength < kMinPassword || passwordLength > kMaxPassword) {
    return std::string(kBadPasswordText);
  }
  // Both sides are trimmed by now, so a blank typed after one of them is no mismatch.
  if (password != confirm) {
    return std::string(kPasswordMismatchText);
  }
  if (nickname.empty()) {
    return std::string(kEmptyNicknameText);
  }
  if (email.find('@') == std::string::npos) {
    return std::string(kBadEmailText);
  }
  TRegisterRequest r;
  r.LoginName = name;
  // The digest is taken over the GBK bytes; for a password with Chinese characters the UTF-8 bytes
  // would give a different one.
  r.PasswordDigest = Md5HexLower(Utf8ToGbk(password));
  r.NickName = CutToGbkCapacity(nickname, kNicknameCapacity);
  r.Email = CutToGbkCapacity(email, kEmailCapacity);
  switch (input.Sex) {
  case TRegistrySex::Male:
    r.Sex = "男";
    break;
  case TRegistrySex::Female:
    r.Sex = "女";
    break;
  case TRegistrySex::Secret:
    break;
  }
  r.Province = CutToGbkCapacity(TrimFormText(input.Province), kPlaceCapacity);
  r.City = CutToGbkCapacity(TrimFormText(input.City), kPlaceCapacity);
  return r;
}

std::variant<std::string, TNameCheck> BuildNameCheck(const std::string &loginName) {
  const std::string name = TrimFormText(loginName);
  const std::size_t length = GbkLength(name);
  if (length < kMinLoginName || length > kMaxLoginName) {
    return std::string(kBadLoginNameText);
  }
  TNameCheck check;
  check.LoginName = name;
  return check;
}

int ProxyChoiceOf(std::int32_t proxyType) {
  // Types 1, 2 and 3 give rows 0, 1 and 2; a type of 0 or 7 gives row 0, the same as type 1.
  return proxyType >= 1 && proxyType <= 3 ? proxyType - 1 : 0;
}

std::string CheckNetworkForm(const TNetworkFormValues &values) {
  if (TrimFormText(values.Server).empty()) {
    return kEmptyServerText;
  }
  // The port is tested untrimmed, so " 80" is refused, while blanks around the server name do no
  // harm.
  if (!IsDecimal(values.Port)) {
    return kBadServerPortText;
  }
  if (values.ProxyChoice != 0) {
    if (TrimFormText(values.ProxyServer).empty()) {
      return kEmptyServerText;
    }
    if (!IsDecimal(values.ProxyPort)) {
      return kBadProxyPortText;
    }
  }
  return {};
}

TRegistrationTicker::TRegistrationTicker(TimerService &timers,
                                         std::function<void(const std::string &)> label,
                                         std::function<void()> gaveUp)
    : timers_(timers), label_(std::move(label)), gaveUp_(std::move(gaveUp)) {}

TRegistrationTicker::~TRegistrationTicker() {
  // The timer's callback holds this object's address, so the timer must end before the object
  // does.
  Stop();
}

void TRegistrationTicker::Start() {
  Stop();
  tickCount_ = 0;
  timer_ = timers_.Start(kRegistrationTickMs, true, [this] { Tick(); });
}

void TRegistrationTicker::Stop() {
  if (timer_ != 0) {
    timers_.Stop(timer_);
    timer_ = 0;
  }
}

void TRegistrationTicker::Tick() {
  if (label_) {
    label_(kRegisteringTickText);
  }
  ++tickCount_;
  // The count is raised before the test, so 20 ticks pass and the 21st, about 21 seconds after
  // Start, gives up. Stop comes before gaveUp_ so that Running is already false inside it, and a
  // Start made there is not undone.
  if (tickCount_ > kRegistrationMaxTicks) {
    Stop();
    if (gaveUp_) {
      gaveUp_();
    }
  }
}

} // namespace zarvelin
