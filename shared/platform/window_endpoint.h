#pragma once
// Window endpoints: how the programs of the suite find each other's main
// window by its class name and hand it a window message (with or without a
// block of copy data), in place of FindWindow, PostMessage, SendMessage and
// WM_COPYDATA.
//
// Every endpoint is a Unix stream socket named after its window class
// ("TfrmMainZarvelin", "TKXMainForm") in the user's own folder:
// $XDG_RUNTIME_DIR/zarvelin, or /tmp/zarvelin-<uid> when that variable is
// unset or not absolute. The folder is created with mode 0700; an existing
// one must be a real folder (no link) owned by the user, and its mode is then
// set to 0700. Anything else is refused with a reason.
//
// One frame per connection: five little-endian 32-bit fields (message,
// WParam, LParam, data kind, data length), then the data (at most
// kWindowMessageDataLimit bytes). The receiver answers with the handler's
// little-endian int32 result once the handler has run on the UI thread.
//
// Receiver (TWindowEndpoint): an accept thread serves one connection at a
// time. A peer whose user id is not the owner's gets nothing (no dispatch,
// no reply); a frame that is not whole within the frame timeout, or that
// announces more data than the limit, is dropped unread. The message goes
// to the UI thread as a blocking hand-off that Stop cancels.
//
// Binding: a socket left behind by a program that ended (nobody accepts) is
// replaced, under a lock file beside it; a live one is never taken, the
// endpoint then stays unbound and says why. The socket is unlinked when the
// endpoint closes (only while it is still the one this endpoint bound).
//
// Thread: TWindowEndpoint is built and stopped on the UI thread; its accept
// thread hands each message to the UI thread through the UiDispatcher. The
// sender functions block their calling thread for at most their timeout and
// may be called from any thread.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zarvelin {

class UiDispatcher;

inline constexpr std::uint32_t kWmCopyData = 0x004A;
inline constexpr std::size_t kWindowFrameHeaderSize = 20;
inline constexpr std::size_t kWindowMessageDataLimit = 4096;
// The window classes of the suite's programs.
inline constexpr const char *kClientWindowClass = "TfrmMainZarvelin";
inline constexpr const char *kMeetingRoomWindowClass = "TKXMainForm";

// The default waits.
inline constexpr int kWindowFrameTimeoutMs = 2000;
inline constexpr int kPostWindowMessageTimeoutMs = 1000;
inline constexpr int kSendWindowMessageTimeoutMs = 10000;

struct TWindowMessage {
  std::uint32_t Message = 0;
  std::int32_t WParam = 0;
  std::int32_t LParam = 0;
  // WM_COPYDATA's dwData; 0 without data.
  std::uint32_t DataKind = 0;
  std::vector<std::uint8_t> Data;
  bool operator==(const TWindowMessage &) const = default;
};

// The frame of `message` (header and data). The data must not exceed
// kWindowMessageDataLimit (std::length_error otherwise).
std::vector<std::uint8_t> EncodeWindowFrame(const TWindowMessage &message);

// The header's fields; DataLength is as the peer announced it.
struct TWindowFrameHeader {
  std::uint32_t Message = 0;
  std::int32_t WParam = 0;
  std::int32_t LParam = 0;
  std::uint32_t DataKind = 0;
  std::uint32_t DataLength = 0;
};
TWindowFrameHeader DecodeWindowFrameHeader(std::span<const std::uint8_t, kWindowFrameHeaderSize>);

// $XDG_RUNTIME_DIR/zarvelin, or /tmp/zarvelin-<uid>.
std::filesystem::path DefaultWindowEndpointFolder();

// Creates `folder` (mode 0700) or checks that it is a real folder owned by
// `owner` and sets its mode to 0700. Empty when the folder may be used;
// otherwise the reason it is refused.
std::string PrepareWindowEndpointFolder(const std::filesystem::path &folder, uid_t owner);
std::string PrepareWindowEndpointFolder(const std::filesystem::path &folder);

// Whether `windowClass` may name an endpoint: 1 to 64 ASCII letters,
// digits and '_'.
bool IsWindowClassName(std::string_view windowClass);

class TWindowEndpoint {
public:
  // Runs on the UI thread; its result goes back to the sender.
  using Handler = std::function<std::int32_t(const TWindowMessage &)>;

  struct Options {
    // Empty: DefaultWindowEndpointFolder().
    std::filesystem::path Folder;
    // The only user id a peer may have; unset: getuid(). (The folder is
    // always the running user's own.)
    std::optional<uid_t> PeerUid;
    // A whole frame must arrive within this many milliseconds.
    int FrameTimeoutMs = kWindowFrameTimeoutMs;
  };

  // Binds the endpoint of `windowClass` and starts the accept thread. When
  // it cannot bind (a live endpoint holds the class, the folder is refused),
  // Bound() is false and Error() says why; nothing is started then.
  TWindowEndpoint(std::string windowClass, UiDispatcher &ui, Handler handler, Options options);
  TWindowEndpoint(std::string windowClass, UiDispatcher &ui, Handler handler);
  // Stops.
  ~TWindowEndpoint();
  TWindowEndpoint(const TWindowEndpoint &) = delete;
  TWindowEndpoint &operator=(const TWindowEndpoint &) = delete;

  bool Bound() const { return bound_; }
  const std::string &Error() const { return error_; }
  const std::filesystem::path &SocketPath() const { return socketPath_; }
  // Messages handed to the handler so far (read on the UI thread).
  std::uint64_t Dispatched() const;

  // Cancels a hand-off that waits for the UI thread (its handler never
  // runs, its sender gets no reply), joins the accept thread and unlinks the
  // socket. Idempotent. Called on the UI thread.
  void Stop();

private:
  struct Shared;
  void Bind();
  void AcceptLoop();
  void Serve(int fd);
  std::optional<std::int32_t> HandOff(TWindowMessage message);

  std::string windowClass_;
  UiDispatcher &ui_;
  Options options_;
  std::filesystem::path folder_;
  std::filesystem::path socketPath_;
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  int listenFd_ = -1;
  dev_t socketDev_ = 0;
  ino_t socketIno_ = 0;
  bool bound_ = false;
  std::string error_;
};

// ---- Sender side ----

// Whether a live endpoint of `windowClass` is there (it accepts a
// connection). `folder` empty: the default folder.
bool FindWindow(std::string_view windowClass, const std::filesystem::path &folder = {});

// Hands `message` to the endpoint without waiting for its result; false when
// there is no endpoint or the frame could not be handed over within
// `timeoutMs`.
bool PostWindowMessage(std::string_view windowClass, const TWindowMessage &message,
                       const std::filesystem::path &folder = {},
                       int timeoutMs = kPostWindowMessageTimeoutMs);

enum class TSendStatus { Done, NoWindow, Failed, TimedOut };

struct TSendOutcome {
  TSendStatus Status = TSendStatus::Failed;
  std::int32_t Result = 0; // the handler's result when Done
  std::string Error;       // why, when not Done
};

// Hands `message` to the endpoint and waits until its handler has run, at
// most `timeoutMs` in all.
TSendOutcome SendWindowMessage(std::string_view windowClass, const TWindowMessage &message,
                               int timeoutMs = kSendWindowMessageTimeoutMs,
                               const std::filesystem::path &folder = {});

} // namespace zarvelin
