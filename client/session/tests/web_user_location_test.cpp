// A visitor's entry takes its region and area from the IP-location lookup.
#include "client/session/contact_tree_model.h"
#include "client/session/ip_location.h"
#include "client/session/ip_location_writer.h"
#include "client/session/session_model.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

namespace zarvelin {
namespace {

TEST(WebUserLocation, EntryTakesRegionAndAreaOrNothing) {
  // The lookup is given a file descriptor, so the built database goes into an anonymous memory
  // file and leaves nothing on disk.
  const std::string bytes = BuildIpLocationFile(DemoIpRanges());
  UniqueFd fd(::memfd_create("qqwry", MFD_CLOEXEC));
  ASSERT_EQ(::write(fd.Get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  TQQWry db(std::move(fd));

  // The registry is declared outside the model's scope because the entries outlive the model and
  // are freed at the end of the test.
  ThreadSafeRegistry<TOwnedEntry> webUsers;
  TContactTreeModel::Hooks hooks;
  hooks.LoadTreePictures = [](int size) {
    return std::vector<QImage>(6, QImage(size, size, QImage::Format_RGB888));
  };
  // A failed lookup yields two empty strings, which the later checks expect in Country and Area.
  // The hook holds db by reference, so db must outlive the model.
  hooks.LocateVisitor = [&db](const std::string &ip) -> std::pair<std::string, std::string> {
    if (auto where = LocateIp(&db, ip)) {
      return {where->Region, where->Area};
    }
    return {};
  };
  {
    TContactTreeModel model(webUsers, hooks);
    TGroupList groups;
    TWebUserRecord r;
    r.VisitorId = 5001;
    r.Ip = "127.0.0.1";
    TWebUserPack *pack = model.AddOrUpdateWebUser(r, kWebUserOnline, groups);
    ASSERT_NE(pack, nullptr);
    EXPECT_EQ(pack->Country, "本机地址");
    EXPECT_EQ(pack->Area, "回环地址");
    // A later record with a malformed address clears them.
    r.Ip = "300.1.1.1";
    // The VisitorId is still 5001, so the existing entry is updated and pack from the first call
    // shows the result.
    model.AddOrUpdateWebUser(r, kWebUserOnline, groups);
    EXPECT_EQ(pack->Country, "");
    EXPECT_EQ(pack->Area, "");
    r.Ip = "0.0.0.0";
    model.AddOrUpdateWebUser(r, kWebUserOnline, groups);
    EXPECT_EQ(pack->Country, "");
  }
  for (TOwnedEntry *e : webUsers.Snapshot()) {
    // Each entry leaves the registry before its unique_ptr deletes it, so no dangling pointer
    // stays registered.
    webUsers.Remove(e);
    std::unique_ptr<TOwnedEntry> owned(e);
  }
}

} // namespace
} // namespace zarvelin
