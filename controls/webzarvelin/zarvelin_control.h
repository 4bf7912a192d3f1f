#pragma once
// TZarvelin: the web page's control that is the control frame alone, an
// empty 198 x 127 form captioned "Zarvelin" with the standard members and
// events and nothing of its own.
//
// Thread: the thread that created it (registered "Both": it has no state of
// its own beyond the form).
#include <QWidget>

#include "controls/axframe/active_form.h"

namespace zarvelin {

// The typed dual interface: the standard accessors only.
class IZarvelin : public ax::IActiveFormDisp {};

const ax::ControlTables &ZarvelinTables();
const ax::ControlClassEntry &ZarvelinClass();

class TZarvelin final : public ax::TActiveFormImpl<IZarvelin> {
public:
  explicit TZarvelin(QWidget *parent = nullptr);
};

} // namespace zarvelin
