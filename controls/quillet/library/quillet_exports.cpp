// The exports of Quillet.so: the module starts in AxModuleInit and stops in
// AxModuleFini.
#include "controls/axframe/ax_module.h"
#include "controls/quillet/quillet_av_sessions.h"
#include "controls/quillet/quillet_control.h"

ZARVELIN_AX_EXPORTS_WITH_HOOKS(
    zarvelin::QuilletClass(),
    [](QWidget *parent) -> std::unique_ptr<zarvelin::ax::TActiveForm> {
      return std::make_unique<zarvelin::TQuillet>(parent);
    },
    (zarvelin::ax::ModuleHooks{[]() -> zarvelin::ax::HRESULT {
                                 zarvelin::quillet::StartControlModule(
                                     zarvelin::quillet::WithQuilletSessions({}));
                                 return zarvelin::ax::S_OK;
                               },
                               [] { zarvelin::quillet::StopControlModule(); }}))
