#pragma once
// The combo boxes of the forms that offer provinces, cities and contact
// groups: each clears its box, adds the names the session model gives and
// selects the first.
//
// Thread: UI thread.
#include <filesystem>
#include <string>
#include <vector>

class QComboBox;

namespace zarvelin {

class TGroupList;

// Clears `box`, adds `names` and selects the first; nothing for a null box.
void FillBox(QComboBox *box, const std::vector<std::string> &names);
// The provinces of data/Prov.dat.
void FillProvinces(QComboBox *box, const std::filesystem::path &appDir);
// The cities of data/<province>.dat; none for a province that is no bare
// file name.
void FillCities(const std::string &province, QComboBox *box, const std::filesystem::path &appDir);
// Group 1 and the groups above 10, in list order.
void FillGroups(QComboBox *box, const TGroupList &groups);

} // namespace zarvelin
