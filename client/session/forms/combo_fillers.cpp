#include "client/session/forms/combo_fillers.h"

#include "client/session/session_model.h"

#include <QComboBox>

namespace zarvelin {

void FillBox(QComboBox *box, const std::vector<std::string> &names) {
  if (box == nullptr) {
    return;
  }
  box->clear();
  for (const auto &name : names) {
    box->addItem(QString::fromStdString(name));
  }
  if (box->count() > 0) {
    box->setCurrentIndex(0);
  }
}

void FillProvinces(QComboBox *box, const std::filesystem::path &appDir) {
  FillBox(box, ReadProvinces(appDir));
}

void FillCities(const std::string &province, QComboBox *box, const std::filesystem::path &appDir) {
  FillBox(box, ReadCities(appDir, province));
}

void FillGroups(QComboBox *box, const TGroupList &groups) {
  FillBox(box, GroupChoiceNames(groups));
}

} // namespace zarvelin
