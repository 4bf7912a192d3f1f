// The exports of Quillet.so: the module starts in AxModuleInit and stops in
// AxModuleFini.
#include "controls/axframe/ax_module.h"
#include "controls/quillet/quillet_control.h"
#include "controls/quillet/quillet_file_form.h"
#include "controls/quillet/quillet_file_transfer.h"

namespace {

// Fills in factories rather than finished objects: sessions and file windows are built when these
// lambdas are called, and the caller owns the sessions object it gets.
zarvelin::quillet::QuilletOptions ModuleOptions() {
  using namespace zarvelin::quillet;
  QuilletOptions o;
  o.sessions = []() -> std::unique_ptr<QuilletSessions> {
    return std::make_unique<TSplitQuilletSessions>(nullptr, std::make_unique<TQuilletFiles>());
  };
  o.makeFileWindow = [] { return MakeFileWindow(); };
  return o;
}

} // namespace

// The hooks stand in an extra pair of parentheses because the preprocessor splits macro arguments
// at commas, and braces do not shield the comma between the two lambdas.
ZARVELIN_AX_EXPORTS_WITH_HOOKS(
    zarvelin::QuilletClass(),
    [](QWidget *parent) -> std::unique_ptr<zarvelin::ax::TActiveForm> {
      return std::make_unique<zarvelin::TQuillet>(parent);
    },
    (zarvelin::ax::ModuleHooks{[]() -> zarvelin::ax::HRESULT {
                                 zarvelin::quillet::StartControlModule(ModuleOptions());
                                 return zarvelin::ax::S_OK;
                               },
                               [] { zarvelin::quillet::StopControlModule(); }}))
