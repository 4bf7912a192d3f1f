// The exports of Brannow.so.
#include "controls/axframe/ax_module.h"
#include "controls/brannow/zv_play_file_control.h"

// Each call builds a new control for the given parent and passes its ownership to the caller.
ZARVELIN_AX_EXPORTS(zarvelin::ZVPlayFileClass(),
                    [](QWidget *parent) -> std::unique_ptr<zarvelin::ax::TActiveForm> {
                      return std::make_unique<zarvelin::TZVPlayFile>(parent);
                    })
