// The exports of Lumbrix.so.
#include "controls/axframe/ax_module.h"
#include "controls/lumbrix/lumbrix_control.h"

// Gives the export macro the Lumbrix class entry and a factory that makes the control under a
// given parent.
ZARVELIN_AX_EXPORTS(zarvelin::LumbrixClass(),
                    [](QWidget *parent) -> std::unique_ptr<zarvelin::ax::TActiveForm> {
                      return std::make_unique<zarvelin::TLumbrix>(parent);
                    })
