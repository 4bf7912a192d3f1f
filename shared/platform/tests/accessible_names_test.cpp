/*
 * Checks which widgets are given their object name as accessible name, first by asking
 * NeedsComponentName and then by showing the widgets after InstallAccessibleNames. The direct
 * questions come first, while no names have been assigned yet. Widgets that carry text, or an
 * accessible name of their own, must keep what they have.
 */
#include "shared/platform/widgets/accessible_names.h"

#include <QAccessible>
#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QWidget>

#include <gtest/gtest.h>

using namespace zarvelin;

TEST(AccessibleNames, OnlyWidgetsWithoutTextOfTheirOwnTakeTheirComponentName) {
  QWidget window;
  auto *panel = new QFrame(&window);
  panel->setObjectName(QStringLiteral("PnlYourCamera"));
  auto *picture = new QLabel(&window);
  picture->setObjectName(QStringLiteral("Image1"));
  // A picture gives the label nothing to read out, so it counts as nameless; the label further
  // down with neither picture nor text does not.
  picture->setPixmap(QPixmap(4, 4));
  auto *caption = new QLabel(QStringLiteral("提示消息:"), &window);
  caption->setObjectName(QStringLiteral("Label1"));
  auto *button = new QPushButton(QStringLiteral("视频"), &window);
  button->setObjectName(QStringLiteral("BtnVideo"));
  auto *edit = new QLineEdit(&window);
  edit->setObjectName(QStringLiteral("EdtName"));
  auto *named = new QFrame(&window);
  named->setObjectName(QStringLiteral("PnlInfo"));
  named->setAccessibleName(QStringLiteral("信息"));
  // Without an object name there is nothing to take over.
  auto *anonymous = new QFrame(&window);
  // Its text comes later (a signature after the login).
  auto *textLater = new QLabel(&window);
  textLater->setObjectName(QStringLiteral("Label7"));

  EXPECT_TRUE(NeedsComponentName(*panel));
  EXPECT_TRUE(NeedsComponentName(*picture));
  EXPECT_FALSE(NeedsComponentName(*caption));
  EXPECT_FALSE(NeedsComponentName(*button));
  EXPECT_FALSE(NeedsComponentName(*edit));
  EXPECT_FALSE(NeedsComponentName(*named));
  EXPECT_FALSE(NeedsComponentName(*anonymous));
  EXPECT_FALSE(NeedsComponentName(*textLater));
  EXPECT_FALSE(NeedsComponentName(window));

  // Once watched, showing gives the names; texts keep naming the others.
  auto *app = qobject_cast<QApplication *>(QCoreApplication::instance());
  // The cast gives null if the tests run under a plain QCoreApplication, and the next line
  // dereferences the pointer.
  ASSERT_NE(app, nullptr);
  InstallAccessibleNames(*app);
  window.show();
  EXPECT_EQ(panel->accessibleName(), QStringLiteral("PnlYourCamera"));
  EXPECT_EQ(picture->accessibleName(), QStringLiteral("Image1"));
  EXPECT_TRUE(caption->accessibleName().isEmpty());
  EXPECT_TRUE(button->accessibleName().isEmpty());
  EXPECT_EQ(named->accessibleName(), QStringLiteral("信息"));
  textLater->setText(QStringLiteral("周五发布"));
  EXPECT_TRUE(textLater->accessibleName().isEmpty());
  // A panel made later is named when it shows.
  auto *late = new QFrame(&window);
  late->setObjectName(QStringLiteral("PnlMyCamera"));
  // A child made after its parent was shown stays hidden until it is shown itself, and showing is
  // what assigns the name.
  late->show();
  EXPECT_EQ(late->accessibleName(), QStringLiteral("PnlMyCamera"));
}
