// What a page may pass to and get from a control, which classes and origins
// it may create, and how events reach it: without a web engine.
#include <QImage>
#include <QJsonArray>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "controls/axframe/ax_loader.h"
#include "controls/axframe/ax_registry.h"
#include "controls/pagehost/page_origins.h"
#include "controls/pagehost/page_sink.h"
#include "controls/pagehost/page_values.h"
#include "shared/base/app_dir.h"
#include "shared/media/avi_file.h"
#include "shared/media/bitmap_info_header.h"
#include "tests/support/qt_pump.h"
#include "tests/support/temp_dir.h"

namespace zarvelin::pagehost {
namespace {

using namespace ax;
using namespace std::chrono_literals;

// Libraries are loaded straight from the build folder here, without the registry, except in the
// case on creation decisions.
const std::filesystem::path kControlsDir = ZARVELIN_TEST_APP_DIR;

// Builds the same form the page script sends for a Uint8Array.
QJsonObject Bytes(const QByteArray &b) {
  return QJsonObject{{kBytesKey, QString::fromLatin1(b.toBase64())}};
}

// Anything that is not a byte value gives an empty array, so callers check the size or content.
QByteArray FromBytes(const QJsonValue &v) {
  return QByteArray::fromBase64(v.toObject().value(kBytesKey).toString().toLatin1());
}

// A 40-byte picture header of width x height, 24 bits.
QByteArray Header(int width, int height) {
  TBitmapInfoHeader h;
  h.biSize = 40;
  h.biWidth = width;
  h.biHeight = height;
  h.biPlanes = 1;
  h.biBitCount = 24;
  // Sized before writing, because the header is written into the array's own memory.
  QByteArray b(40, '\0');
  WriteBitmapInfoHeader(h, reinterpret_cast<std::uint8_t *>(b.data()));
  return b;
}

// Copied with memcpy because the offset need not be aligned. The caller must leave four bytes
// after `at`.
std::int32_t Le32(const QByteArray &b, int at) {
  std::int32_t v = 0;
  std::memcpy(&v, b.constData() + at, 4);
  return v;
}

// Creates real controls from their libraries, with the application folder set for the length of
// each case.
class LoadedControl : public ::testing::Test {
protected:
  void SetUp() override { SetAppDirForTest(kControlsDir); }
  void TearDown() override { SetAppDirForTest({}); }

  // Returns null after recording a failure, so callers assert the result before using it.
  std::unique_ptr<IControl> Create(const char *file) {
    std::string error;
    auto lib = ControlLibrary::Load(kControlsDir / file, &error);
    EXPECT_TRUE(lib) << error;
    if (!lib)
      return nullptr;
    std::unique_ptr<IControl> c;
    EXPECT_EQ(lib->CreateControl(nullptr, c), S_OK);
    // Kept loaded, as the page host keeps them: unloading the player would
    // strand its sound library's process-wide state.
    static auto *kept = new std::vector<std::unique_ptr<ControlLibrary>>;
    // The list is never freed, so a library also outlives the control returned here, whose code
    // lives in it.
    kept->push_back(std::move(lib));
    return c;
  }
};

// Sends good and bad requests through PageCall to a real control and checks the error code, not
// the full text, which may carry a member or argument name.
TEST_F(LoadedControl, AddressesTakeOnlyBytesThatCoverWhatTheMemberReads) {
  auto lumbrix = Create("Lumbrix.so");
  ASSERT_TRUE(lumbrix);
  struct Case {
    const char *what;
    PageRequest request;
    QString error; // empty: succeeds
  };
  // 320 x 240 is also what the read-back below must return, so no later case may put a different
  // header successfully.
  const QByteArray header = Header(320, 240);
  // The codes follow the order of the checks in PageCall: a missing member first, then the count,
  // then types, then lengths. "39 bytes" has the right type but too little data, so it gets
  // 0x80070057, while bad base64 is not a byte value at all and gets 0x80020005. The fraction 1.5
  // travels as text, which a number member does not take, whereas true converts to a number.
  const Case cases[] = {
      {"a number for an address", {"VideoInfoHead", "put", {4096}}, "0x80020005"},
      {"text for an address", {"VideoInfoHead", "put", {"4096"}}, "0x80020005"},
      {"39 bytes for a 40-byte header",
       {"VideoInfoHead", "put", {Bytes(header.left(39))}},
       "0x80070057"},
      {"a 40-byte header", {"VideoInfoHead", "put", {Bytes(header)}}, ""},
      {"a length past the bytes given",
       {"SetVideoDate", "call", {Bytes(QByteArray(100, 'x')), 5000, 5000, 1, 1, 0, 1}},
       "0x80070057"},
      {"a negative length",
       {"SetVideoDate", "call", {Bytes(QByteArray(100, 'x')), -1, 100, 1, 1, 0, 1}},
       "0x80070057"},
      {"a bad base64 text",
       {"VideoInfoHead", "put", {QJsonObject{{kBytesKey, "@@@"}}}},
       "0x80020005"},
      {"too few arguments", {"SetVideoDate", "call", {Bytes(QByteArray(10, 'x'))}}, "0x8002000E"},
      {"no such member", {"Nothing", "call", {}}, "0x80020003"},
      {"a get that is a method", {"DestroyActive", "get", {}}, "0x80020003"},
      {"an object for a number", {"BigVideo", "put", {QJsonObject{}}}, "0x80020005"},
      {"a fraction for a number", {"BigVideo", "put", {1.5}}, "0x80020005"},
      {"a boolean for a number", {"BigVideo", "put", {true}}, ""},
  };
  // One control serves all the cases, so a refused request must leave it usable for the next.
  for (const Case &c : cases) {
    const QJsonObject answer = PageCall(*lumbrix, c.request);
    if (c.error.isEmpty()) {
      EXPECT_TRUE(answer.value("ok").toBool())
          << c.what << ": " << answer.value("error").toString().toStdString();
    } else {
      EXPECT_FALSE(answer.value("ok").toBool()) << c.what;
      EXPECT_TRUE(answer.value("error").toString().startsWith(c.error))
          << c.what << ": " << answer.value("error").toString().toStdString();
    }
  }
  // The header put above reads back as the same 40 bytes, a copy.
  const QJsonObject got = PageCall(*lumbrix, {"VideoInfoHead", "get", {}});
  ASSERT_TRUE(got.value("ok").toBool());
  // The refused puts came both before and after the good one, so this also shows that they did not
  // change the stored header.
  EXPECT_EQ(FromBytes(got.value("value")), header);
  // Booleans come back as true/false, text as text.
  const QJsonObject visible = PageCall(*lumbrix, {"Visible", "get", {}});
  // The JSON type matters here: a page comparing with true would be misled by a 1.
  EXPECT_TRUE(visible.value("value").isBool());
  // Text outside Latin-1 shows that names and values pass through UTF-8 unharmed in both
  // directions.
  ASSERT_TRUE(PageCall(*lumbrix, {"Caption", "put", {"页面"}}).value("ok").toBool());
  EXPECT_EQ(PageCall(*lumbrix, {"Caption", "get", {}}).value("value").toString(), "页面");
}

// Guards the tables rather than a call: a new member or event with an address but no length would
// silently reach the page as null or be refused.
TEST_F(LoadedControl, EveryAddressInTheTablesNamesItsLength) {
  // A page gets copies of what an address points to: an address whose
  // length the table does not give could not be copied.
  // (Quillet hands out no address, and the host's refusal case checks that
  // nothing loaded it: it is left out.)
  for (const char *file : {"Lumbrix.so", "Brannow.so", "WebZarvelin.so"}) {
    auto c = Create(file);
    ASSERT_TRUE(c);
    const ControlTables &t = c->Tables();
    for (const MemberInfo &m : t.Members()) {
      // A result has no neighbouring argument to carry its length, so it must be a fixed positive
      // number.
      if (m.result == VarType::IntPtr)
        EXPECT_GT(m.resultBytes, 0) << file << " " << m.name;
      for (const ArgInfo &a : m.args)
        if (a.type == VarType::IntPtr)
          EXPECT_NE(a.bytes, 0) << file << " " << m.name << " " << a.name;
    }
    for (const EventInfo &e : t.Events())
      for (std::size_t i = 0; i < e.args.size(); ++i)
        if (e.args[i].type == VarType::IntPtr) {
          EXPECT_NE(e.args[i].bytes, 0) << file << " " << e.name;
          // A length in the next argument needs that argument to exist and to be a 32-bit integer,
          // otherwise there is nothing to read it from.
          if (e.args[i].bytes == kBytesInNextArg) {
            ASSERT_LT(i + 1, e.args.size());
            EXPECT_EQ(e.args[i + 1].type, VarType::I4) << e.name;
          }
        }
  }
}

// Plays a one-frame file through the real player and checks that the event bytes are still intact
// once the UI thread sees them.
TEST_F(LoadedControl, PlayerEventsReachTheUiThreadAsCopiesOfTheirBytes) {
  test::TempDir dir("pagehost");
  const std::filesystem::path avi = dir / "one.avi";
  {
    AviStreamHeader v;
    v.type = kAviStreamVideo;
    // Rate over scale gives the frame rate: 1000000 / 40000 is 25 frames per second.
    v.scale = 40000;
    v.rate = 1000000;
    const QByteArray h = Header(176, 144);
    v.format.assign(h.begin(), h.end());
    AviWriter w;
    ASSERT_TRUE(w.Open(avi, {v}, false));
    // One frame of 176 x 144 pixels with three bytes each is 76032 bytes. A row has 528 bytes, a
    // multiple of four, so no padding is added.
    ASSERT_TRUE(w.WriteSample(0, std::vector<std::uint8_t>(176 * 144 * 3, 80), true));
    ASSERT_TRUE(w.Close());
  }
  auto brannow = Create("Brannow.so");
  ASSERT_TRUE(brannow);
  QObject receiver;
  std::vector<std::pair<QString, QJsonArray>> events;
  // The receiver lives on this thread, so the callback runs only while events are pumped below and
  // the vector needs no lock.
  auto sink = std::make_shared<PageEventSink>(
      brannow->Tables(), &receiver,
      [&](const QString &name, const QJsonArray &args) { events.emplace_back(name, args); });
  // Connected before OpenFile, so that events raised during opening are not missed.
  brannow->Advise(sink);
  ASSERT_TRUE(PageCall(*brannow, {"OpenFile", "call", {QString::fromStdString(avi.string())}})
                  .value("ok")
                  .toBool());
  // Returns the first event of that name. The pointer leads into the vector, so it must not be
  // kept across further pumping, which may add events and move them.
  auto find = [&](const char *name) -> const QJsonArray * {
    for (const auto &[n, a] : events)
      if (n == name)
        return &a;
    return nullptr;
  };
  ASSERT_TRUE(test::PumpQtUntil([&] { return find("OnVideoData") != nullptr; }, 20s));
  // Found without another wait: the header must have arrived before the first frame.
  const QJsonArray *head = find("OnBitmapInfoHead");
  ASSERT_NE(head, nullptr);
  const QByteArray header = FromBytes(head->at(0));
  ASSERT_EQ(header.size(), 40);
  // The width stands at offset 4 of the header, after the four bytes of its size.
  EXPECT_EQ(Le32(header, 4), 176);
  const QJsonArray *video = find("OnVideoData");
  // The copied length and the length argument must agree, since the table takes the first from the
  // second.
  EXPECT_EQ(FromBytes(video->at(0)).size(), 76032);
  EXPECT_EQ(video->at(1).toInt(), 76032);
  // The player is stopped first, then the sink is cut off from the receiver, then the control lets
  // go of the sink. The receiver is a local that outlives all three steps.
  PageCall(*brannow, {"DestroyActive", "call", {}});
  sink->Detach();
  brannow->Advise(nullptr);
  EXPECT_EQ(sink->Dropped(), 0u);
}

// Raises big events from a thread of its own, as the player does.
const ControlTables &StreamingTables() {
  // One event whose buffer length stands in the next argument, the same shape the player's event
  // has. It is static because the sink and the form keep using it.
  static const ControlTables t(
      {}, {{209,
            "OnVideoData",
            {{"Buffer", VarType::IntPtr, false, kBytesInNextArg}, {"Length", VarType::I4}}}});
  return t;
}

// The smallest form that can raise the event; it borrows a registered class entry but brings its
// own table.
class StreamingForm final : public TActiveFormImpl<IActiveFormDisp> {
public:
  StreamingForm() : TActiveFormImpl(*FindClassByName("WebZarvelin"), StreamingTables()) {}
};

// With 1 MiB per event the cost is 1048576 + 349525 + 64 = 1398165. Eleven of them make 15379815,
// a twelfth would make 16777980 and pass the limit of 16777216, so nine of twenty are dropped.
TEST(PageEventSink, AtMostSixteenMebibytesWaitAndTheRestIsCountedAsDropped) {
  StreamingForm form;
  auto receiver = std::make_unique<QObject>();
  std::vector<int> seen;
  auto sink = std::make_shared<PageEventSink>(
      StreamingTables(), receiver.get(), [&](const QString &, const QJsonArray &args) {
        // The first byte carries the event's number, which is all that is needed to check order
        // and content.
        seen.push_back(static_cast<int>(static_cast<unsigned char>(FromBytes(args[0]).at(0))));
      });
  form.Advise(sink);
  // 20 events of 1 MiB while the UI thread does not run: some must wait
  // past the limit.
  std::thread raiser([&] {
    // The same block is reused and overwritten for each event, so the numbers seen later are right
    // only if the sink copied the bytes during the call.
    std::vector<std::uint8_t> block(1024 * 1024);
    for (int i = 0; i < 20; ++i) {
      block[0] = static_cast<std::uint8_t>(i);
      std::vector<Variant> args = {Variant::Pointer(block.data()),
                                   Variant::I4(static_cast<std::int32_t>(block.size()))};
      form.Fire(209, args);
    }
  });
  // Nothing is pumped until the thread has ended, so no delivery can free space in between.
  raiser.join();
  const std::uint64_t dropped = sink->Dropped();
  EXPECT_GT(dropped, 0u);
  // A refused event takes its cost back, so what remains pending is only what was queued.
  EXPECT_LE(sink->Pending(), kMaxPendingEventBytes);
  // Every event is either delivered or counted as dropped; none may vanish. The equal costs mean
  // the first ones fit and the later ones do not, so the numbers below run from 0 without a gap.
  ASSERT_TRUE(test::PumpQtUntil([&] { return seen.size() + dropped == 20; }, 10s));
  // The ones delivered come first to last, and the queue is empty again.
  for (std::size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], static_cast<int>(i));
  // Each delivery must give back exactly what its event had added.
  EXPECT_EQ(sink->Pending(), 0);
  // After Detach nothing more arrives, also what was raised before the
  // receiver went.
  std::vector<Variant> args = {Variant::Pointer(seen.data()), Variant::I4(1)};
  // Still queued when the receiver is deleted below, and Qt discards posted calls together with
  // their receiver. The address is readable because at least one event was delivered.
  form.Fire(209, args);
  sink->Detach();
  receiver.reset();
  // Raised after Detach, so the sink returns before it copies anything or touches the deleted
  // receiver.
  form.Fire(209, args);
  QCoreApplication::processEvents();
  // Neither of the two late events was delivered, so the sum is unchanged.
  EXPECT_EQ(seen.size() + dropped, 20u);
  form.Advise(nullptr);
}

// Covers reading an origin typed as text and deriving one from a page's address.
TEST(PageOrigins, OriginsAreNormalisedAndMatchedExactly) {
  struct Case {
    const char *text;
    const char *origin; // nullptr: not an origin
  };
  // A port is dropped only when it is the default of its scheme: 80 for http and 443 for https, so
  // https with 80 keeps it. Scheme and host become lower case and a lone final slash is accepted,
  // but a path, a query or a scheme other than http and https makes the text no origin.
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"HTTP://Example.COM:80/", "http://example.com"},
      {"https://example.com:443", "https://example.com"},
      {"https://example.com:80", "https://example.com:80"},
      {"http://example.com/page.html", nullptr},
      {"http://example.com?x=1", nullptr},
      {"ftp://example.com", nullptr},
      {"file:///tmp", nullptr},
      {"javascript:alert(1)", nullptr},
      {"example.com", nullptr},
  };
  for (const Case &c : cases) {
    const auto origin = ParseOrigin(c.text);
    if (c.origin == nullptr) {
      EXPECT_FALSE(origin) << c.text;
    } else {
      ASSERT_TRUE(origin) << c.text;
      EXPECT_EQ(*origin, c.origin) << c.text;
    }
  }
  // Unlike ParseOrigin, this accepts a full page address and keeps just scheme, host and port.
  EXPECT_EQ(OriginOf(QUrl("http://Host:81/a/b?c#d")), "http://host:81");
}

// Checks the decision alone, from a registry file and a page address, without creating a control.
TEST(PageOrigins, CreationIsRefusedInOrderAndAllowedOnlyWhenAllPass) {
  test::TempDir dir("pageorigins");
  const std::filesystem::path reg = dir / "controls.reg";
  ASSERT_EQ(
      RegisterControlClass(*FindClassByName("WebZarvelin"), kControlsDir / "WebZarvelin.so", reg),
      S_OK);
  // Registered on purpose, so that its refusal below can come only from the scripting check.
  ASSERT_EQ(RegisterControlClass(*FindClassByName("Ostrela"), kControlsDir / "Ostrela.so", reg),
            S_OK);
  EXPECT_TRUE(AllowedOrigins(reg).isEmpty()); // empty by default
  ASSERT_TRUE(SetOriginAllowed(reg, "http://127.0.0.1:8080", true));
  ASSERT_TRUE(SetOriginAllowed(reg, "http://other.example", true));
  // Allowing and then removing an origin must leave no trace in the list.
  ASSERT_TRUE(SetOriginAllowed(reg, "http://other.example", false));
  EXPECT_EQ(AllowedOrigins(reg), QStringList{"http://127.0.0.1:8080"});

  const QString zarvelin = "{4357707B-32B8-40EA-83C8-C1B5A712304E}";
  const QString quillet = "{0E9665E0-E7F5-4F98-A5DF-B7CA4E7A9927}";
  const QString ostrela = "{7CFD0ABC-14FD-45DE-A935-AFD3B95CC29E}";
  struct Case {
    const char *page;
    QString classid;
    const char *refusal; // "": allowed
  };
  // The second case strips the braces, keeping 36 of 38 characters, and uses lower case, as a page
  // may write the id. Another host name or another port, 8081 for 8080, is already a different
  // origin. Text that is no id at all is answered like an unknown id.
  const Case cases[] = {
      {"http://127.0.0.1:8080/p.html", zarvelin, ""},
      {"http://127.0.0.1:8080/p.html", zarvelin.toLower().mid(1, 36), ""},
      {"http://localhost:8080/p.html", zarvelin, "origin not allowed: http://localhost:8080"},
      {"http://127.0.0.1:8081/p.html", zarvelin, "origin not allowed: http://127.0.0.1:8081"},
      {"http://127.0.0.1:8080/p.html", quillet, "class not registered"},
      {"http://127.0.0.1:8080/p.html", ostrela, "not safe for scripting"},
      {"http://127.0.0.1:8080/p.html", "{11111111-2222-3333-4444-555555555555}", "unknown class"},
      {"http://127.0.0.1:8080/p.html", "not a clsid", "unknown class"},
      // The origin is checked first: nothing about the classes leaks out.
      {"http://localhost:8080/p.html", "not a clsid", "origin not allowed: http://localhost:8080"},
  };
  for (const Case &c : cases) {
    const CreateDecision d = DecideCreate(QUrl(c.page), c.classid, reg);
    EXPECT_EQ(d.refusal.toStdString(), c.refusal) << c.page << " " << c.classid.toStdString();
    // An allowed decision must also name the library to load, exactly as it was registered.
    if (*c.refusal == '\0')
      EXPECT_EQ(d.library, kControlsDir / "WebZarvelin.so");
  }
}

} // namespace
} // namespace zarvelin::pagehost
