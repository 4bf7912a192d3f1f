#pragma once
// The host's own script, injected into every main-frame document of the page
// host after qwebchannel.js.
//
// Thread: plain data.
#include <QString>

namespace zarvelin::pagehost {

QString PageHostScript();

} // namespace zarvelin::pagehost
