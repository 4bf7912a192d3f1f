/*
 * Declares the scripting interface of a control, the numbers by which its members and events are
 * known, and the class that implements them. A call can come in by number through InvokeOwn or
 * straight through a virtual method, and both ways end in the same code. In the other direction
 * the class is an event target, through which the module raises events on each control.
 */
#pragma once
// TQuillet: the web visitor's control. The form (341 x 86) holds only the
// file-open dialog and the event sink; everything else is the module state
// that all instances of the process share (quillet_module.h).
//
// Thread: members on the hub's thread (the thread that loaded the library
// and creates the controls); events are raised there too.
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "controls/axframe/active_form.h"
#include "controls/quillet/quillet_module.h"

namespace zarvelin {

// The methods report success through the HRESULT and hand values back through a pointer. Names are
// taken as Variant, so the implementation has to convert them to text itself.
class IQuillet : public ax::IActiveFormDisp {
public:
  virtual ax::HRESULT ZVOpenAudio(std::int32_t userId, const ax::Variant &userName) = 0;
  virtual ax::HRESULT ZVOpenVideo(std::int32_t userId, const ax::Variant &userName) = 0;
  virtual ax::HRESULT get_ZVHostName(ax::Variant *value) = 0;
  virtual ax::HRESULT put_ZVHostName(const ax::Variant &value) = 0;
  virtual ax::HRESULT get_ZVHostTCPPort(std::int32_t *value) = 0;
  virtual ax::HRESULT put_ZVHostTCPPort(std::int32_t value) = 0;
  virtual ax::HRESULT get_ZVMeID(std::int32_t *value) = 0;
  virtual ax::HRESULT put_ZVMeID(std::int32_t value) = 0;
  virtual ax::HRESULT ZVLogin() = 0;
  virtual ax::HRESULT ZVIsLogined(ax::Variant *result) = 0;
  virtual ax::HRESULT ZVTransmiFile(std::int32_t userId, const ax::Variant &userName) = 0;
  virtual ax::HRESULT ZVSetVideoAndAudio() = 0;
  virtual ax::HRESULT get_ZVUDPPort(std::int32_t *value) = 0;
  virtual ax::HRESULT put_ZVUDPPort(std::int32_t value) = 0;
};

namespace quillet_dispid {
// Members use 217 to 226 and events 209 to 213, with no number in both ranges. A new member needs
// a constant here, a row in QuilletTables and a case in InvokeOwn; without the case a call by
// number ends in DISP_E_MEMBERNOTFOUND.
inline constexpr std::int32_t kZVOpenAudio = 217;
inline constexpr std::int32_t kZVOpenVideo = 218;
inline constexpr std::int32_t kZVHostName = 219;
inline constexpr std::int32_t kZVHostTCPPort = 220;
inline constexpr std::int32_t kZVMeID = 221;
inline constexpr std::int32_t kZVLogin = 222;
inline constexpr std::int32_t kZVIsLogined = 223;
inline constexpr std::int32_t kZVTransmiFile = 224;
inline constexpr std::int32_t kZVSetVideoAndAudio = 225;
inline constexpr std::int32_t kZVUDPPort = 226;
// RaiseEvent chooses the argument layout by these numbers: 209 and 210 carry a file name as well
// as the user.
inline constexpr std::int32_t kOnSendFileComplete = 209;
inline constexpr std::int32_t kOnReceFileComplete = 210;
inline constexpr std::int32_t kOnStopAudio = 211;
inline constexpr std::int32_t kOnStopVideo = 212;
inline constexpr std::int32_t kOnText = 213;
} // namespace quillet_dispid

const ax::ControlTables &QuilletTables();
const ax::ControlClassEntry &QuilletClass();

// OpenDialog1: the chosen path, or nothing when cancelled.
using FileDialog = std::function<std::optional<std::string>(QWidget *parent)>;

class TQuillet final : public ax::TActiveFormImpl<IQuillet>, public quillet::TQuilletEventTarget {
public:
  // An empty openDialog selects the Qt dialog; a host without a screen can pass a function that
  // names the file.
  explicit TQuillet(QWidget *parent = nullptr, FileDialog openDialog = {});
  ~TQuillet() override;

  ax::HRESULT ZVOpenAudio(std::int32_t userId, const ax::Variant &userName) override;
  ax::HRESULT ZVOpenVideo(std::int32_t userId, const ax::Variant &userName) override;
  ax::HRESULT get_ZVHostName(ax::Variant *value) override;
  ax::HRESULT put_ZVHostName(const ax::Variant &value) override;
  ax::HRESULT get_ZVHostTCPPort(std::int32_t *value) override;
  ax::HRESULT put_ZVHostTCPPort(std::int32_t value) override;
  ax::HRESULT get_ZVMeID(std::int32_t *value) override;
  ax::HRESULT put_ZVMeID(std::int32_t value) override;
  ax::HRESULT ZVLogin() override;
  ax::HRESULT ZVIsLogined(ax::Variant *result) override;
  ax::HRESULT ZVTransmiFile(std::int32_t userId, const ax::Variant &userName) override;
  ax::HRESULT ZVSetVideoAndAudio() override;
  ax::HRESULT get_ZVUDPPort(std::int32_t *value) override;
  ax::HRESULT put_ZVUDPPort(std::int32_t value) override;

  // TQuilletEventTarget
  bool HasEventSink() const override { return HasSink(); }
  // The peer is the number that goes into the event's Userid argument; the names come in texts.
  void RaiseEvent(std::int32_t dispid, std::vector<std::string> texts, std::int32_t peer) override;

protected:
  ax::HRESULT InvokeOwn(const ax::MemberInfo &member, std::vector<ax::Variant> &args,
                        ax::Variant &result) override;

private:
  // Never empty once the constructor has run, so ZVTransmiFile calls it without a test.
  FileDialog openDialog_;
  // Used for registering and for taking the control off the list again; the other methods ask
  // CurrentModule.
  quillet::QuilletModule *module_ = nullptr; // the module this control registered with
};

} // namespace zarvelin
