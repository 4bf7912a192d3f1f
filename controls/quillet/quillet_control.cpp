/*
 * Turns calls from a script host into calls on the process's current QuilletModule, and turns the
 * module's notices into events of the control. The tables describe each member and event by
 * number, and InvokeOwn uses the same numbers to pick the typed method. Those methods ask
 * CurrentModule anew on each call instead of using the stored pointer; without a module, reads
 * give a default and the other calls do nothing. A control adds itself to the module's list when
 * it is built and takes itself off when it is destroyed.
 */
#include "controls/quillet/quillet_control.h"

#include "controls/quillet/quillet_link.h"

namespace zarvelin {

using namespace ax;
using quillet::CurrentModule;
using quillet::QuilletModule;

// The tables are built on the first call and then shared by all controls. A property that can be
// read and written has two rows with the same number, told apart only by their kind, so InvokeOwn
// has to look at the kind as well.
const ControlTables &QuilletTables() {
  using K = InvokeKind;
  using namespace quillet_dispid;
  // InvokeOwn relies on this order: args[0] is the number of the user and args[1] the name.
  const std::vector<ArgInfo> user = {{"Userid", VarType::I4}, {"UserName", VarType::Any}};
  static const ControlTables tables(
      {
          {kZVOpenAudio, "ZVOpenAudio", K::Method, VarType::Empty, user},
          {kZVOpenVideo, "ZVOpenVideo", K::Method, VarType::Empty, user},
          {kZVHostName, "ZVHostName", K::PropertyGet, VarType::Any, {}},
          {kZVHostName, "ZVHostName", K::PropertyPut, VarType::Empty, {{"Value", VarType::Any}}},
          {kZVHostTCPPort, "ZVHostTCPPort", K::PropertyGet, VarType::I4, {}},
          {kZVHostTCPPort,
           "ZVHostTCPPort",
           K::PropertyPut,
           VarType::Empty,
           {{"Value", VarType::I4}}},
          {kZVMeID, "ZVMeID", K::PropertyGet, VarType::I4, {}},
          {kZVMeID, "ZVMeID", K::PropertyPut, VarType::Empty, {{"Value", VarType::I4}}},
          {kZVLogin, "ZVLogin", K::Method, VarType::Empty, {}},
          {kZVIsLogined, "ZVIsLogined", K::Method, VarType::Any, {}},
          {kZVTransmiFile, "ZVTransmiFile", K::Method, VarType::Empty, user},
          {kZVSetVideoAndAudio, "ZVSetVideoAndAudio", K::Method, VarType::Empty, {}},
          {kZVUDPPort, "ZVUDPPort", K::PropertyGet, VarType::I4, {}},
          {kZVUDPPort, "ZVUDPPort", K::PropertyPut, VarType::Empty, {{"Value", VarType::I4}}},
      },
      {
          {kOnSendFileComplete,
           "OnSendFileComplete",
           {{"FileName", VarType::Any}, {"Userid", VarType::I4}, {"UserName", VarType::Any}}},
          {kOnReceFileComplete,
           "OnReceFileComplete",
           {{"FileName", VarType::Any}, {"Userid", VarType::I4}, {"UserName", VarType::Any}}},
          {kOnStopAudio, "OnStopAudio", {{"Userid", VarType::I4}, {"UserName", VarType::Any}}},
          {kOnStopVideo, "OnStopVideo", {{"Userid", VarType::I4}, {"UserName", VarType::Any}}},
          {kOnText, "OnText", {{"FileName", VarType::Any}}},
      });
  return tables;
}

const ControlClassEntry &QuilletClass() {
  return *FindClassByName("Quillet");
}

namespace {

// Names arrive as variants of any type, so a script may pass the number 7 as well as a string.
// What is not a string goes through Coerce, and a value that cannot be converted becomes an empty
// text instead of an error.
std::string Text(const Variant &v) {
  if (v.type == VarType::String) {
    return v.str;
  }
  auto s = Coerce(v, VarType::String);
  return s ? s->str : std::string();
}

// OpenDialog1 for a person, or the file a scripted host named; fails where
// no one could answer it.
std::optional<std::string> QtOpenDialog(QWidget *parent) {
  return ChooseFileToOpen(parent);
}

} // namespace

TQuillet::TQuillet(QWidget *parent, FileDialog openDialog)
    : TActiveFormImpl(QuilletClass(), QuilletTables(), parent),
      openDialog_(openDialog ? std::move(openDialog) : FileDialog(QtOpenDialog)) {
  resize(341, 86);
  module_ = CurrentModule();
  if (module_ != nullptr) {
    module_->Controls().Add(this);
  }
}

TQuillet::~TQuillet() {
  // The stored pointer is only compared at first and is used only if that module is still the
  // current one. A control that outlives its module would otherwise reach into an object that is
  // gone.
  if (module_ != nullptr && CurrentModule() == module_) {
    module_->Controls().Remove(this);
  }
}

void TQuillet::RaiseEvent(std::int32_t dispid, std::vector<std::string> texts, std::int32_t peer) {
  std::vector<Variant> args;
  // The arguments must follow the order of the event's row in QuilletTables. For the two file
  // events texts holds the file name and then the user name, and the peer goes between them:
  // {"a.txt", "Ann"} with peer 7 is fired as "a.txt", 7, "Ann". For OnStopAudio and OnStopVideo
  // the peer comes first and texts[0] is the user name. Texts that were not given become empty
  // strings, so the number of arguments stays the same.
  if (dispid == quillet_dispid::kOnSendFileComplete ||
      dispid == quillet_dispid::kOnReceFileComplete) {
    args = {Variant::Str(!texts.empty() ? texts[0] : ""), Variant::I4(peer),
            Variant::Str(texts.size() > 1 ? texts[1] : "")};
  } else {
    args = {Variant::I4(peer), Variant::Str(texts.empty() ? "" : texts[0])};
  }
  Fire(dispid, args);
}

HRESULT TQuillet::ZVOpenAudio(std::int32_t userId, const Variant &userName) {
  return Guarded([&] {
    if (QuilletModule *m = CurrentModule()) {
      m->Sessions().OpenAudio(userId, Text(userName));
    }
  });
}

HRESULT TQuillet::ZVOpenVideo(std::int32_t userId, const Variant &userName) {
  return Guarded([&] {
    if (QuilletModule *m = CurrentModule()) {
      m->Sessions().OpenVideo(userId, Text(userName));
    }
  });
}

HRESULT TQuillet::get_ZVHostName(Variant *value) {
  return Get(value, [] {
    QuilletModule *m = CurrentModule();
    return Variant::Str(m != nullptr ? m->ServerAddress() : std::string());
  });
}

HRESULT TQuillet::put_ZVHostName(const Variant &value) {
  return Guarded([&] {
    if (QuilletModule *m = CurrentModule()) {
      // Writing goes through ResolveServerAddress and reading through ServerAddress, so do not
      // count on getting the same text back.
      m->ResolveServerAddress(Text(value));
    }
  });
}

HRESULT TQuillet::get_ZVHostTCPPort(std::int32_t *value) {
  return Get(value, [] {
    QuilletModule *m = CurrentModule();
    // Without a module the read still succeeds and gives the default port.
    return m != nullptr ? m->TcpPort() : quillet::kDefaultTcpPort;
  });
}

HRESULT TQuillet::put_ZVHostTCPPort(std::int32_t value) {
  return Guarded([&] {
    if (QuilletModule *m = CurrentModule()) {
      m->SetTcpPort(value);
    }
  });
}

HRESULT TQuillet::get_ZVMeID(std::int32_t *value) {
  return Get(value, [] {
    QuilletModule *m = CurrentModule();
    return m != nullptr ? m->OwnId() : 0;
  });
}

HRESULT TQuillet::put_ZVMeID(std::int32_t value) {
  return Guarded([&] {
    if (QuilletModule *m = CurrentModule()) {
      m->SetOwnId(value);
    }
  });
}

HRESULT TQuillet::ZVLogin() {
  return Guarded([&] {
    if (QuilletModule *m = CurrentModule()) {
      m->Login();
    }
  });
}

HRESULT TQuillet::ZVIsLogined(Variant *result) {
  return Get(result, [] {
    QuilletModule *m = CurrentModule();
    // This is the present state of the link, not a record that ZVLogin was called, so it can
    // change between two calls.
    return Variant::Bool(m != nullptr && m->Link().Connected());
  });
}

HRESULT TQuillet::ZVTransmiFile(std::int32_t userId, const Variant &userName) {
  return Guarded([&] {
    QuilletModule *m = CurrentModule();
    // Tested before the dialog opens, so that no one is asked to choose a file that could not be
    // sent.
    if (m == nullptr) {
      return;
    }
    std::optional<std::string> path = openDialog_(this);
    if (!path || path->empty()) {
      return; // cancelled: nothing happens
    }
    m->Sessions().TransmitFile(userId, Text(userName), *path);
  });
}

HRESULT TQuillet::ZVSetVideoAndAudio() {
  return S_OK;
}

HRESULT TQuillet::get_ZVUDPPort(std::int32_t *value) {
  return Get(value, [] {
    QuilletModule *m = CurrentModule();
    return m != nullptr ? m->UdpPort() : quillet::kDefaultUdpPort;
  });
}

HRESULT TQuillet::put_ZVUDPPort(std::int32_t value) {
  return Guarded([&] {
    if (QuilletModule *m = CurrentModule()) {
      m->SetUdpPort(value);
    }
  });
}

// Results take two ways out: the getters with a Variant result write r themselves, while the
// integer getters fill i, which becomes r at the end. The caller must pass as many arguments as
// the member's row lists, because args is indexed here without a count check.
HRESULT TQuillet::InvokeOwn(const MemberInfo &m, std::vector<Variant> &args, Variant &r) {
  using namespace quillet_dispid;
  const bool get = m.kind == InvokeKind::PropertyGet;
  std::int32_t i = 0;
  HRESULT hr = S_OK;
  // A lambda, so that args[0] is read only in the branches that need it; a property read has no
  // arguments, and reading it up front would index an empty vector.
  auto id = [&] { return static_cast<std::int32_t>(args[0].num); };
  switch (m.dispid) {
  case kZVOpenAudio:
    return ZVOpenAudio(id(), args[1]);
  case kZVOpenVideo:
    return ZVOpenVideo(id(), args[1]);
  case kZVTransmiFile:
    return ZVTransmiFile(id(), args[1]);
  case kZVLogin:
    return ZVLogin();
  case kZVIsLogined:
    return ZVIsLogined(&r);
  case kZVSetVideoAndAudio:
    return ZVSetVideoAndAudio();
  case kZVHostName:
    return get ? get_ZVHostName(&r) : put_ZVHostName(args[0]);
  case kZVHostTCPPort:
    hr = get ? get_ZVHostTCPPort(&i) : put_ZVHostTCPPort(id());
    break;
  case kZVMeID:
    hr = get ? get_ZVMeID(&i) : put_ZVMeID(id());
    break;
  case kZVUDPPort:
    hr = get ? get_ZVUDPPort(&i) : put_ZVUDPPort(id());
    break;
  default:
    return DISP_E_MEMBERNOTFOUND;
  }
  // Only a successful read sets r; after a write or a failed read it stays as the caller passed
  // it.
  if (get && Succeeded(hr)) {
    r = Variant::I4(i);
  }
  return hr;
}

} // namespace zarvelin
