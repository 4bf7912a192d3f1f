/*
 * Hands the form base a class entry looked up by name and one shared, initially empty set of
 * tables.
 */
#include "controls/webzarvelin/zarvelin_control.h"

namespace zarvelin {

const ax::ControlTables &ZarvelinTables() {
  static const ax::ControlTables tables({}, {});
  return tables;
}

const ax::ControlClassEntry &ZarvelinClass() {
  return *ax::FindClassByName("WebZarvelin");
}

TZarvelin::TZarvelin(QWidget *parent)
    : TActiveFormImpl(ZarvelinClass(), ZarvelinTables(), parent) {}

} // namespace zarvelin
