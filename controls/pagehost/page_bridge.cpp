// The bridge's slots live in page_host.cpp, beside the host state they act
// on; this file gives the header its meta-object code.
#include "controls/pagehost/page_bridge.h"
