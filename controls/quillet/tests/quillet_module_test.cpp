/*
 * Exercises the control module from start to stop through the fixture, which runs it against a
 * local UDP server and a clock the test advances by hand. Tests that need other settings stop the
 * fixture's module and start a new one with changed options. Controls are thin views onto that one
 * module, so a value set through one is read through another. Lookups and connects run on a worker
 * thread, and their results, message boxes and events are awaited by pumping the test thread.
 */
#include "controls/quillet/tests/quillet_file_test_support.h"

#include <sys/stat.h>

#include <condition_variable>
#include <thread>

#include "controls/quillet/quillet_control.h"
#include "controls/quillet/quillet_handlers.h"
#include "shared/base/ini_file.h"
#include "shared/base/record.h"
#include "shared/protocol/media_datagrams.h"

namespace zarvelin::quillet::testing {
namespace {

using namespace ax;

// A registration is 8 bytes of text, the code 171 and a 44-byte record from offset 9, 53 bytes in
// all. The size is compared first so that the later accesses stay within the datagram.
bool IsRegistration(const Datagram &d) {
  return d.bytes.size() == 53 && std::string(d.bytes.begin(), d.bytes.begin() + 8) == "Zarvelin" &&
         d.bytes[8] == 171;
}

using QuilletModuleTest = QuilletFixture;

TEST_F(QuilletModuleTest, RegistersFourTimesAtStartThenOncePerSecond) {
  auto first = server_.Drain();
  ASSERT_EQ(first.size(), 4u);
  for (const Datagram &d : first) {
    ASSERT_TRUE(IsRegistration(d));
    auto r = RecordAt<TUdpRegistration>(d.bytes, 9);
    // No id has been set yet, so the first registrations go out with 0 and an empty local address.
    EXPECT_EQ(r.UserId, 0);
    EXPECT_EQ(r.LocalIP, "");
    EXPECT_EQ(r.LocalPort, 0);
    EXPECT_EQ(d.fromPort, Module().Transport().LocalPort());
  }
  // 999 ms sends nothing and the next millisecond completes the second, so exactly one
  // registration follows.
  clock_.Advance(999);
  EXPECT_TRUE(server_.Drain(100).empty());
  clock_.Advance(1);
  auto tick = server_.Drain();
  ASSERT_EQ(tick.size(), 1u);
  EXPECT_TRUE(IsRegistration(tick[0]));
  // The new id is picked up by the next timed registration without a restart or a login.
  Module().SetOwnId(1234);
  clock_.Advance(3000);
  auto more = server_.Drain();
  ASSERT_EQ(more.size(), 3u); // no keep-alive 240 without a direct path
  for (const Datagram &d : more) {
    ASSERT_TRUE(IsRegistration(d));
    EXPECT_EQ(ReadInt32(d.bytes, 9), 1234);
  }
}

TEST_F(QuilletModuleTest, ControlsShareTheModuleState) {
  TQuillet a, b;
  ASSERT_EQ(a.put_ZVMeID(1234), S_OK);
  std::int32_t id = 0;
  ASSERT_EQ(b.get_ZVMeID(&id), S_OK);
  EXPECT_EQ(id, 1234);
  std::vector<Variant> args{Variant::I4(7000)};
  // Sets the port through the dispatch interface on one control and reads it back the same way on
  // the other, so both access paths reach the shared state.
  ASSERT_EQ(b.Invoke(quillet_dispid::kZVHostTCPPort, InvokeKind::PropertyPut, args, nullptr), S_OK);
  Variant port;
  std::vector<Variant> none;
  ASSERT_EQ(a.Invoke(quillet_dispid::kZVHostTCPPort, InvokeKind::PropertyGet, none, &port), S_OK);
  EXPECT_EQ(port.num, 7000);
  EXPECT_EQ(a.ZVSetVideoAndAudio(), S_OK);
  EXPECT_EQ(a.width(), 341);
  EXPECT_EQ(a.height(), 86);
}

TEST_F(QuilletModuleTest, PortsDefaultTo6897And8888) {
  StopControlModule();
  // Without the override the module keeps its own UDP port, which is what this test reads.
  StartModule(/*overrideUdp=*/false);
  TQuillet q;
  std::int32_t tcp = 0, udp = 0;
  q.get_ZVHostTCPPort(&tcp);
  q.get_ZVUDPPort(&udp);
  EXPECT_EQ(tcp, 6897);
  EXPECT_EQ(udp, 8888);
}

TEST(QuilletResolveHostName, GivesTheFirstIpv4AddressOrNothing) {
  EXPECT_EQ(ResolveHostName("localhost"), "127.0.0.1");
  // Surrounding blanks are dropped before the lookup.
  EXPECT_EQ(ResolveHostName("  127.0.0.1 "), "127.0.0.1");
  // The .invalid domain is reserved and does not resolve, so failure comes back as an empty
  // string.
  EXPECT_EQ(ResolveHostName("nonexistent.invalid"), "");
}

// Host names, the start's included, are looked up on the connect worker in
// the order they were given; the page keeps the old address until then, an
// unknown name empties it, and a login then fails with the box.
TEST_F(QuilletModuleTest, HostNamesResolveOnTheConnectWorkerInOrder) {
  struct Lookups {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::vector<std::string> asked;
    bool onPageThread = false;
  };
  // Shared ownership keeps the state alive for the resolver, which runs on another thread and is
  // held by the module's options. The mutex guards every field.
  auto lookups = std::make_shared<Lookups>();
  const auto page = std::this_thread::get_id();
  StopControlModule();
  StartModule(true, [&](QuilletOptions &o) {
    IniFile ini(o.folder / "Quillet.ini");
    // Written before the module starts, so this name becomes the lookup made by the start itself.
    ini.WriteString("Quillet", "DefaultServer", "slow.example");
    ini.UpdateFile();
    o.resolve = [lookups, page](const std::string &name) {
      std::unique_lock lock(lookups->mu);
      lookups->asked.push_back(name);
      lookups->onPageThread = lookups->onPageThread || std::this_thread::get_id() == page;
      lookups->cv.notify_all();
      if (name == "slow.example") {
        // Holds the worker inside the first lookup until the test releases it. Waiting gives up
        // the mutex, so the test can still inspect `asked`.
        lookups->cv.wait(lock, [&] { return lookups->released; });
        return std::string("10.0.0.1");
      }
      return name == "fast.example" ? std::string("10.0.0.2") : std::string();
    };
  });
  TQuillet q;
  Variant host;
  // The start returned while its lookup still waits.
  ASSERT_EQ(q.get_ZVHostName(&host), S_OK);
  EXPECT_EQ(host.str, "");
  {
    // Makes sure the first lookup is under way before the second name is given.
    std::unique_lock lock(lookups->mu);
    ASSERT_TRUE(lookups->cv.wait_for(lock, std::chrono::seconds(10),
                                     [&] { return !lookups->asked.empty(); }));
  }
  ASSERT_EQ(q.put_ZVHostName(Variant::Str("fast.example")), S_OK);
  ASSERT_EQ(q.get_ZVHostName(&host), S_OK);
  EXPECT_EQ(host.str, ""); // still the old address
  {
    std::lock_guard lock(lookups->mu);
    lookups->released = true;
  }
  lookups->cv.notify_all();
  ASSERT_TRUE(Module().WaitConnectIdle(std::chrono::seconds(10)));
  ASSERT_EQ(q.get_ZVHostName(&host), S_OK);
  EXPECT_EQ(host.str, "10.0.0.2"); // the later name wins
  {
    std::lock_guard lock(lookups->mu);
    EXPECT_EQ(lookups->asked, (std::vector<std::string>{"slow.example", "fast.example"}));
    EXPECT_FALSE(lookups->onPageThread);
  }

  // The login is queued behind this failing lookup, so it finds an empty address. ZVLogin still
  // returns S_OK, because the failure is only known later, on the worker.
  ASSERT_EQ(q.put_ZVHostName(Variant::Str("nonexistent.invalid")), S_OK);
  EXPECT_EQ(q.ZVLogin(), S_OK);
  ASSERT_TRUE(Module().WaitConnectIdle(std::chrono::seconds(10)));
  ASSERT_EQ(q.get_ZVHostName(&host), S_OK);
  EXPECT_EQ(host.str, "");
  ASSERT_TRUE(PumpUntil([&] { return !Notes().empty(); }));
  EXPECT_EQ(Notes(), std::vector<std::string>{"连接服务器失败！"});
  Variant logged;
  q.ZVIsLogined(&logged);
  EXPECT_EQ(logged.num, VARIANT_FALSE);
}

// ZVLogin returns at once against a server that never answers; the box
// comes on the page's thread once both attempts have failed.
TEST_F(QuilletModuleTest, LoginReturnsAtOnceAndTheBoxFollowsBothFailedAttempts) {
  // With its backlog full the listener completes no further connections, so each attempt runs into
  // its timeout instead of being refused at once.
  FullBacklogListener silent;
  ASSERT_TRUE(silent.Full()) << "the listener's backlog did not fill";
  StopControlModule();
  // Shortens each attempt to 300 ms, so two failures take roughly 600 ms.
  StartModule(true, [](QuilletOptions &o) { o.connectTimeoutMs = 300; });
  Module().SetTcpPort(silent.Port());
  TQuillet q;
  ASSERT_EQ(q.ZVLogin(), S_OK);
  Variant logged;
  q.ZVIsLogined(&logged);
  EXPECT_EQ(logged.num, VARIANT_FALSE);
  EXPECT_TRUE(Notes().empty()); // shown on this thread, which has not run yet
  ASSERT_TRUE(PumpUntil([&] { return !Notes().empty(); }));
  EXPECT_EQ(Notes(), std::vector<std::string>{"连接服务器失败！"});
  q.ZVIsLogined(&logged);
  EXPECT_EQ(logged.num, VARIANT_FALSE);
}

TEST_F(QuilletModuleTest, FolderIsPrivateWithLibAndTmp) {
  struct stat st {};
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  // The mask strips the file type bits, leaving the permissions: full access for the owner and
  // none for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "lib"));
  EXPECT_TRUE(std::filesystem::is_directory(folder_ / "tmp"));
  EXPECT_EQ(Module().ServerAddress(), "127.0.0.1"); // from Quillet.ini
}

TEST(QuilletFolder, NewFolderGetsAnEmptyQuilletIni) {
  auto dir =
      std::filesystem::temp_directory_path() / ("quillet-folder-" + std::to_string(::getpid()));
  // Clears anything left under the same process id, since the defaults are expected in a folder
  // that did not exist before.
  std::filesystem::remove_all(dir);
  PrepareQuilletFolder(dir);
  std::ifstream in(dir / "Quillet.ini");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("[Quillet]"), std::string::npos);
  EXPECT_NE(text.find("DefaultServer="), std::string::npos);
  EXPECT_NE(text.find("CodecSha256="), std::string::npos);
  std::filesystem::remove_all(dir);
}

// Keeps a copy of each event's id and arguments in arrival order, so they can be checked after the
// call has returned.
class RecordingSink final : public IEventSink {
public:
  std::vector<std::pair<std::int32_t, std::vector<Variant>>> events;
  HRESULT Invoke(std::int32_t dispid, std::vector<Variant> &args) override {
    events.emplace_back(dispid, args);
    return S_OK;
  }
};

TEST_F(QuilletModuleTest, StoppedVoiceSessionRaisesOnStopAudioOnControlsWithSinks) {
  TQuillet a, b, c;
  auto sa = std::make_shared<RecordingSink>();
  auto sb = std::make_shared<RecordingSink>();
  a.Advise(sa);
  b.Advise(sb);
  Module().Hub().AudioStopped(77, "张三");
  Module().Hub().FileReceived("/tmp/x.txt", 78, "李四");
  // Hub events arrive through pumping, and both sinks need their two events before the indexing
  // below is valid.
  ASSERT_TRUE(PumpUntil([&] { return sa->events.size() == 2 && sb->events.size() == 2; }));
  for (auto *s : {sa.get(), sb.get()}) {
    EXPECT_EQ(s->events[0].first, quillet_dispid::kOnStopAudio);
    ASSERT_EQ(s->events[0].second.size(), 2u);
    EXPECT_EQ(s->events[0].second[0].num, 77);
    EXPECT_EQ(s->events[0].second[1].str, "张三");
    EXPECT_EQ(s->events[1].first, quillet_dispid::kOnReceFileComplete);
    ASSERT_EQ(s->events[1].second.size(), 3u);
    EXPECT_EQ(s->events[1].second[0].str, "/tmp/x.txt");
    EXPECT_EQ(s->events[1].second[1].num, 78);
  }
  EXPECT_FALSE(c.HasSink());
}

TEST_F(QuilletModuleTest, TransmitFileOffersThePickedFileAndNothingWhenCancelled) {
  std::optional<std::string> pick;
  // The picker captures `pick` by reference, so changing the variable changes what the next dialog
  // returns; an empty value stands for a cancelled one.
  TQuillet q(nullptr, [&](QWidget *) { return pick; });
  EXPECT_EQ(q.ZVTransmiFile(77, Variant::Str("张三")), S_OK);
  // Other calls may already be recorded, so this only requires that the latest one does not begin
  // with TransmitFile.
  EXPECT_TRUE(sessions_->Calls().empty() ||
              sessions_->Calls().back().rfind("TransmitFile", 0) != 0);
  pick = "/tmp/a.txt";
  EXPECT_EQ(q.ZVTransmiFile(77, Variant::Str("张三")), S_OK);
  ASSERT_FALSE(sessions_->Calls().empty());
  EXPECT_EQ(sessions_->Calls().back(), "TransmitFile 77 张三 /tmp/a.txt");
  EXPECT_EQ(q.ZVOpenAudio(78, Variant::Str("李四")), S_OK);
  EXPECT_EQ(sessions_->Calls().back(), "OpenAudio 78 李四");
}

TEST_F(QuilletModuleTest, StopDuringABlockedHandOffEndsEveryThreadAndSendsNothingAfter) {
  // Empties the server of earlier registrations, so that anything found after the stop was really
  // sent late.
  server_.Drain();
  // Counted before the login starts the link's threads but with the UDP receive thread running,
  // hence the bound of one fewer after the stop.
  const int before = ThreadCount();
  TestTcpServer tcp;
  Module().SetTcpPort(tcp.Port());
  Module().Login();
  ASSERT_TRUE(tcp.Accept());
  ASSERT_EQ(tcp.Read(585).size(), 585u);
  Bytes item(1 + 372, 0);
  item[0] = 229;
  tcp.Send(item); // the reader waits for the hub, which the test never pumps
  // Gives the reader time to reach the hand-off, so that the stop has to release a blocked thread
  // and not an idle one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  StopControlModule();
  // The reader, the writer, the connect worker and the UDP receive thread
  // (counted in `before`) are gone; a thread that has just ended may still
  // be listed for a moment.
  EXPECT_TRUE(PumpUntil([&] { return ThreadCount() <= before - 1; }));
  EXPECT_EQ(ThxUDPSocket::LiveReceiveThreads(), 0);
  // Five seconds would bring five registrations from a running module; none may come now.
  clock_.Advance(5000);
  EXPECT_TRUE(server_.Drain(200).empty());
  EXPECT_EQ(CurrentModule(), nullptr);
  // The server sees the link closed.
  EXPECT_TRUE(TestTcpServer::ReadFrom(tcp.Client(), 1, 2000).empty());
}

} // namespace
} // namespace zarvelin::quillet::testing
