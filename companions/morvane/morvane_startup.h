#pragma once
// What the message manager does before its first window: one instance per
// user (a lock file in the user's runtime folder), and taking the login
// that the client handed over in WebLogin.ini.
//
// Thread: UI thread (small local files only).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zarvelin {
class SecretStore;
}

namespace zarvelin::morvane {

// The lock file that keeps a second message manager of the same user out.
inline constexpr const char *kInstanceLockFile = "Zarvelindataddd.lock";
// [WebLogin] name and temppass once taken, and while no hand-off waits.
inline constexpr const char *kNoHandOff = "zarvelin";

// The user's own runtime folder of the suite (where the client's window
// endpoints live too), prepared for use; empty, with the reason in
// `error`, when it is refused.
std::filesystem::path UserRuntimeFolder(std::string *error);

// An exclusive flock on a lock file, held for the life of the object.
class TInstanceLock {
public:
  enum class Outcome { Acquired, HeldElsewhere, Failed };
  // Tries once, without waiting. `why` says what failed (Failed only).
  static std::unique_ptr<TInstanceLock> TryAcquire(const std::filesystem::path &file,
                                                   Outcome *outcome, std::string *why);
  ~TInstanceLock();
  TInstanceLock(const TInstanceLock &) = delete;
  TInstanceLock &operator=(const TInstanceLock &) = delete;

private:
  explicit TInstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

struct THandOff {
  std::string Name;     // [WebLogin] name
  std::string TempPass; // [WebLogin] temppass: hex of the protected password hash
};

// Reads [WebLogin] name and temppass of appDir/WebLogin.ini (each "zarvelin"
// when missing) and writes "zarvelin" to both in one update, so that a later
// start without a fresh hand-off finds none. A failed write is logged.
THandOff TakeHandOff(const std::filesystem::path &appDir);

// The password hash inside `tempPass`, or nothing when no hand-off waits
// ("zarvelin"), the text is no hex, or it was not protected with this
// user's key.
std::optional<std::string> UnprotectHandOff(const std::string &tempPass,
                                            const SecretStore &secrets);

} // namespace zarvelin::morvane
