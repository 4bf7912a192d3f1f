// The exports of Ostrela.so.
#include "controls/axframe/ax_module.h"
#include "controls/ostrela/ostrela_control.h"

// The lambda hands the new control over as a unique_ptr to its base form.
ZARVELIN_AX_EXPORTS(zarvelin::OstrelaClass(),
                    [](QWidget *parent) -> std::unique_ptr<zarvelin::ax::TActiveForm> {
                      return std::make_unique<zarvelin::TOstrela>(parent);
                    })
