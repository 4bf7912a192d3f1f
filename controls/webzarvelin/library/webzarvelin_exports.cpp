// The exports of WebZarvelin.so.
#include "controls/axframe/ax_module.h"
#include "controls/webzarvelin/zarvelin_control.h"

ZARVELIN_AX_EXPORTS(zarvelin::ZarvelinClass(),
                    [](QWidget *parent) -> std::unique_ptr<zarvelin::ax::TActiveForm> {
                      // Each call builds a new form, passes the parent on and leaves ownership
                      // with the caller.
                      return std::make_unique<zarvelin::TZarvelin>(parent);
                    })
