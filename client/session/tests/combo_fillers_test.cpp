/*
 * Fills one combo box in turn with provinces, cities and groups, to show that each fill replaces
 * the previous items and selects the first new one.
 */
#include "client/session/forms/combo_fillers.h"

#include "client/session/session_model.h"
#include "shared/base/gbk.h"
#include "tests/support/temp_dir.h"

#include <QComboBox>
#include <fstream>
#include <gtest/gtest.h>

using namespace zarvelin;
namespace fs = std::filesystem;

TEST(ComboFillers, ProvincesCitiesAndGroupsReplaceTheItemsAndSelectTheFirst) {
  test::TempDir dir{"zv_combo"};
  fs::create_directories(dir.path() / "data");
  std::ofstream(dir.path() / "data" / "Prov.dat", std::ios::binary)
      << Utf8ToGbk("浙江\r\n江苏\r\n");
  std::ofstream(dir.path() / "data" / "浙江.dat", std::ios::binary)
      << Utf8ToGbk("杭州\r\n宁波\r\n");

  QComboBox box;
  box.addItem("stale");
  FillProvinces(&box, dir.path());
  EXPECT_EQ(box.count(), 2);
  EXPECT_EQ(box.currentText(), "浙江");
  FillCities("浙江", &box, dir.path());
  EXPECT_EQ(box.count(), 2);
  EXPECT_EQ(box.currentText(), "杭州");
  // A name that would lead out of the data folder yields no cities, and the old ones are still
  // cleared.
  FillCities("../secret", &box, dir.path());
  EXPECT_EQ(box.count(), 0);

  TGroupList groups;
  // Of these ids only 1 and 11 are offered; -1, 2 and 10 must be filtered out.
  for (std::int32_t id : {-1, 1, 2, 10, 11}) {
    TGroupItem g;
    g.GroupId = id;
    g.GroupName = "g" + std::to_string(id);
    groups.AddGroup(g);
  }
  FillGroups(&box, groups);
  ASSERT_EQ(box.count(), 2);
  EXPECT_EQ(box.currentText(), "g1");
  EXPECT_EQ(box.itemText(1), "g11");
  FillBox(nullptr, {"x"}); // no box: nothing
}
