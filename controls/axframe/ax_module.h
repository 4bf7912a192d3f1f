#pragma once
// A control library's server side: its class factory and its C exports.
//
// Each library holds exactly one control class. Nothing runs when the
// library is loaded: the loader calls AxModuleInit right after dlopen (the
// factory becomes available then) and AxModuleFini right before dlclose.
// A library's exports come from ZARVELIN_AX_EXPORTS in one of its files.
//
// Thread: the exports are called from the host's thread that loads and
// creates controls.
#include <filesystem>
#include <functional>
#include <memory>

#include "controls/axframe/active_form.h"

namespace zarvelin::ax {

inline constexpr Guid IID_IClassFactory = MakeGuid("{00000001-0000-0000-C000-000000000046}");

// The class factory of a library's control class.
class IClassFactory {
public:
  virtual ~IClassFactory() = default;
  // Creates a control and initialises it. `iid` must be IID_IAxControl,
  // IID_IDispatch, IID_IUnknown or the dual IID; *out receives the
  // IControl, owned by the caller.
  virtual HRESULT CreateInstance(QWidget *parent, const Guid &iid, IControl **out) = 0;
  virtual HRESULT LockServer(bool lock) = 0;
};

using ControlCreator = std::function<std::unique_ptr<TActiveForm>(QWidget *parent)>;

// A library's own module start and stop: the work of the original's unit
// initialisation and finalisation, run from AxModuleInit (after the factory
// is available) and AxModuleFini. Either may be empty.
struct ModuleHooks {
  std::function<HRESULT()> start;
  std::function<void()> stop;
};

// What a library's exports do, parameterised by its class.
class ControlModule {
public:
  ControlModule(const ControlClassEntry &entry, ControlCreator create, ModuleHooks hooks = {});
  ~ControlModule();

  HRESULT Init();
  void Fini();
  HRESULT GetClassObject(const Guid *clsid, const Guid *iid, void **out);
  HRESULT CanUnloadNow() const;
  // Registers into RegistryPath() with `libraryPath` (this library).
  HRESULT Register(const std::filesystem::path &libraryPath) const;
  HRESULT Unregister() const;

  const ControlClassEntry &Entry() const { return entry_; }

private:
  class Factory;
  const ControlClassEntry &entry_;
  std::unique_ptr<Factory> factory_;
  ModuleHooks hooks_;
  bool initialized_ = false;
};

// The path of the shared object that holds `address`.
std::filesystem::path LibraryPathOf(const void *address);

} // namespace zarvelin::ax

#define ZARVELIN_AX_EXPORT extern "C" __attribute__((visibility("default")))

// Defines the library's exports for `entry` (a ControlClassEntry) and
// `creator` (a ControlCreator).
#define ZARVELIN_AX_EXPORTS(entry, creator)                                                        \
  ZARVELIN_AX_EXPORTS_WITH_HOOKS(entry, creator, ::zarvelin::ax::ModuleHooks{})

// The same, with the library's own module start and stop (ModuleHooks).
#define ZARVELIN_AX_EXPORTS_WITH_HOOKS(entry, creator, hooks)                                      \
  namespace {                                                                                      \
  ::zarvelin::ax::ControlModule &AxThisModule() {                                                  \
    static ::zarvelin::ax::ControlModule module((entry), (creator), (hooks));                      \
    return module;                                                                                 \
  }                                                                                                \
  }                                                                                                \
  ZARVELIN_AX_EXPORT ::zarvelin::ax::HRESULT AxModuleInit() {                                      \
    return AxThisModule().Init();                                                                  \
  }                                                                                                \
  ZARVELIN_AX_EXPORT void AxModuleFini() {                                                         \
    AxThisModule().Fini();                                                                         \
  }                                                                                                \
  ZARVELIN_AX_EXPORT ::zarvelin::ax::HRESULT DllGetClassObject(                                    \
      const ::zarvelin::ax::Guid *clsid, const ::zarvelin::ax::Guid *iid, void **out) {            \
    return AxThisModule().GetClassObject(clsid, iid, out);                                         \
  }                                                                                                \
  ZARVELIN_AX_EXPORT ::zarvelin::ax::HRESULT DllCanUnloadNow() {                                   \
    return AxThisModule().CanUnloadNow();                                                          \
  }                                                                                                \
  ZARVELIN_AX_EXPORT ::zarvelin::ax::HRESULT DllRegisterServer() {                                 \
    return AxThisModule().Register(                                                                \
        ::zarvelin::ax::LibraryPathOf(reinterpret_cast<const void *>(&DllRegisterServer)));        \
  }                                                                                                \
  ZARVELIN_AX_EXPORT ::zarvelin::ax::HRESULT DllUnregisterServer() {                               \
    return AxThisModule().Unregister();                                                            \
  }
