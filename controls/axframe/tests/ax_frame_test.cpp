/*
 * Checks the control frame from its plain data up to live controls. The early tests read the GUID,
 * coercion, member, event and class tables directly; the later ones drive a tiny control through
 * late-bound Invoke calls, while a recording sink catches the events it fires. Call carries the
 * late-bound requests, the frame checks them against the standard members and TestTables, and
 * InvokeOwn sees what passed. The last test goes through a module's class factory and follows its
 * count of live objects. TestControl is a widget, so a QApplication must exist before one is
 * built.
 */
#include <QApplication>
#include <QImage>
#include <QKeyEvent>

#include <gtest/gtest.h>

#include <stdexcept>

#include "controls/axframe/active_form.h"
#include "controls/axframe/ax_module.h"

namespace zarvelin::ax {
namespace {

// Parsing takes either letter case and does not need the braces, while printing gives one
// spelling: upper case with braces. Compare Guid values, or text that has been through ToString,
// but not raw text.
TEST(AxTypes, GuidParsesAndPrintsInRegistrySpelling) {
  auto g = Guid::Parse("{7cfd0abc-14fd-45de-a935-afd3b95cc29e}");
  // ASSERT rather than EXPECT, because the lines below dereference g.
  ASSERT_TRUE(g);
  EXPECT_EQ(g->ToString(), "{7CFD0ABC-14FD-45DE-A935-AFD3B95CC29E}");
  EXPECT_EQ(*g, MakeGuid("{7CFD0ABC-14FD-45DE-A935-AFD3B95CC29E}"));
  EXPECT_EQ(Guid::Parse("7CFD0ABC-14FD-45DE-A935-AFD3B95CC29E"), g);
  // One defect per entry: no text at all, a last group one digit short, an underscore in place of
  // the last hyphen, and a G that is no hex digit.
  for (const char *bad :
       {"", "{7CFD0ABC-14FD-45DE-A935-AFD3B95CC29}", "{7CFD0ABC-14FD-45DE-A935_AFD3B95CC29E}",
        "{7CFD0ABC-14FD-45DE-A935-AFD3B95CC29G}"}) {
    EXPECT_FALSE(Guid::Parse(bad)) << bad;
  }
}

// Each row converts one value and says whether that may succeed. True is -1, so the text "5"
// becomes Bool -1 and Bool true becomes I4 -1. A value that does not fit is refused, not cut:
// 40000 is above the I2 limit of 32767, and 1 << 40 needs more than 32 bits. Of the four rows that
// ask for an IntPtr, just the one that already holds an IntPtr succeeds.
TEST(AxTypes, CoercionFollowsLateBoundRules) {
  struct Case {
    Variant in;
    VarType to;
    bool ok;
    // Compared only when ok is true; the 0 in refused rows is filler.
    std::int64_t num;
  };
  const Case cases[] = {
      {Variant::Str("5"), VarType::Bool, true, -1},
      {Variant::I4(0), VarType::Bool, true, 0},
      {Variant::Str("0x10"), VarType::I4, true, 16},
      {Variant::Str("-3"), VarType::I2, true, -3},
      {Variant::I4(40000), VarType::I2, false, 0},
      {Variant::Str("abc"), VarType::I4, false, 0},
      {Variant::IntPtr(1ll << 40), VarType::I4, false, 0},
      {Variant::IntPtr(1ll << 40), VarType::IntPtr, true, 1ll << 40},
      {Variant::Str("4096"), VarType::IntPtr, false, 0},
      {Variant::I4(4096), VarType::IntPtr, false, 0},
      {Variant{}, VarType::IntPtr, false, 0},
      {Variant::Bool(true), VarType::I4, true, -1},
  };
  for (const Case &c : cases) {
    auto v = Coerce(c.in, c.to);
    // Ends the test on a mismatch, so a row marked ok is known to hold a value when v is
    // dereferenced below.
    ASSERT_EQ(v.has_value(), c.ok) << c.in.ToText();
    if (c.ok) {
      EXPECT_EQ(v->type, c.to);
      EXPECT_EQ(v->num, c.num) << c.in.ToText();
    }
  }
  EXPECT_EQ(Coerce(Variant::I4(176), VarType::String)->str, "176");
  EXPECT_EQ(Variant::IntPtr(0x1f).ToText(), "0x1f");
}

// The 38 entries are accessors, not properties: 16 properties with get and put make 32, Font adds
// get, put and putref, and the three read-only ones add one get each. Ids run from 201 to 216 in
// table order; Caption, Color, Font and Enabled have negative ids and take no number from that
// run.
TEST(AxTables, StandardPropertiesInMethodTableOrder) {
  struct Prop {
    const char *name;
    std::int32_t dispid;
  };
  const Prop expected[] = {{"Visible", 201},
                           {"AutoScroll", 202},
                           {"AutoSize", 203},
                           {"AxBorderStyle", 204},
                           {"Caption", -518},
                           {"Color", -501},
                           {"Font", -512},
                           {"KeyPreview", 205},
                           {"PixelsPerInch", 206},
                           {"PrintScale", 207},
                           {"Scaled", 208},
                           {"Active", 209},
                           {"DropTarget", 210},
                           {"HelpFile", 211},
                           {"ScreenSnap", 212},
                           {"SnapBuffer", 213},
                           {"DoubleBuffered", 214},
                           {"AlignDisabled", 215},
                           {"VisibleDockClientCount", 216},
                           {"Enabled", -514}};
  const auto &members = StandardMembers();
  ASSERT_EQ(members.size(), 38u);
  // Distinct properties in first-seen order.
  std::vector<std::pair<std::string, std::int32_t>> props;
  for (const MemberInfo &m : members) {
    // Looks at the last name only, so the accessors of one property must stand next to each other.
    // If they were split up, the name would be added twice and the size check below would fail.
    if (props.empty() || props.back().first != m.name)
      props.emplace_back(std::string(m.name), m.dispid);
  }
  ASSERT_EQ(props.size(), std::size(expected));
  for (size_t i = 0; i < props.size(); ++i) {
    EXPECT_EQ(props[i].first, expected[i].name) << i;
    EXPECT_EQ(props[i].second, expected[i].dispid) << expected[i].name;
  }
  // Read-only ones have no put; Font alone has put by reference.
  ControlTables t({}, {});
  // The table t was built from two empty lists and still finds these, so a control's own members
  // are added to the standard ones and do not replace them.
  for (std::int32_t ro : {209, 215, 216}) {
    EXPECT_TRUE(t.Find(ro, InvokeKind::PropertyGet));
    EXPECT_FALSE(t.Find(ro, InvokeKind::PropertyPut)) << ro;
  }
  EXPECT_TRUE(t.Find(dispid::kFont, InvokeKind::PropertyPutRef));
  EXPECT_TRUE(t.Find(201, InvokeKind::PropertyGet)->hidden);
  EXPECT_FALSE(t.Find(202, InvokeKind::PropertyGet)->hidden);
}

// Event ids follow the position in the list, 201 + i, so an event inserted anywhere but at the end
// shifts the ids after it and fails here.
TEST(AxTables, StandardEventsAndClassTable) {
  const auto &events = StandardEvents();
  const char *names[] = {"OnActivate", "OnClick",      "OnCreate",   "OnDblClick",
                         "OnDestroy",  "OnDeactivate", "OnKeyPress", "OnPaint"};
  ASSERT_EQ(events.size(), 8u);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(events[i].dispid, 201 + i);
    EXPECT_EQ(events[i].name, names[i]);
  }
  // Index 6 is OnKeyPress, id 207. Its argument is by reference so that a handler can write a
  // different key back.
  ASSERT_EQ(events[6].args.size(), 1u);
  EXPECT_TRUE(events[6].args[0].byRef);
  EXPECT_EQ(events[6].args[0].type, VarType::I2);

  ASSERT_EQ(ClassTable().size(), 5u);
  for (const ControlClassEntry &e : ClassTable()) {
    // The ProgID is the type library's name, a point and the coclass name.
    EXPECT_EQ(std::string(e.progId), std::string(e.typeLibName) + "." + std::string(e.coclassName));
    // Compares addresses, not contents: the lookup must return the table's own entry. Two entries
    // sharing a CLSID could not both pass, and the same goes for the ProgID below.
    EXPECT_EQ(FindClassByClsid(e.clsid), &e);
    EXPECT_EQ(FindClassByProgId(e.progId), &e);
    EXPECT_EQ(e.threadingModel, e.deliverable == "WebZarvelin" ? "Both" : "Apartment");
  }
  EXPECT_EQ(FindClassByProgId("Ostrela.Ostrela")->libid.ToString(),
            "{17F0BF7B-C3A7-4FE8-840A-92304548C81C}");
}

TEST(AxTables, OnlyTheClientsCaptureControlIsUnsafeForScripting) {
  for (const ControlClassEntry &e : ClassTable())
    EXPECT_EQ(e.safeForScripting, e.deliverable != "Ostrela") << e.deliverable;
}

TEST(AxTables, AddressBytesComeFromTheTableOrTheNextArgument) {
  // The fourth field says how many bytes lie at an address: a fixed count, kBytesInNextArg for
  // "read the following argument", or nothing when the size is unknown.
  const std::vector<ArgInfo> infos = {{"Header", VarType::IntPtr, false, kPictureHeaderBytes},
                                      {"Buffer", VarType::IntPtr, false, kBytesInNextArg},
                                      {"Length", VarType::I4},
                                      {"Loose", VarType::IntPtr},
                                      {"Last", VarType::IntPtr, false, kBytesInNextArg}};
  const std::uint8_t byte = 0;
  struct Case {
    std::size_t index;
    Variant length;
    // An empty optional means the size is not known, which differs from 0, a known empty buffer.
    std::optional<std::int64_t> bytes;
  };
  const Case cases[] = {
      {0, Variant::I4(5000), 40},            // fixed: the next argument does not count
      {1, Variant::I4(5000), 5000},          // the next argument's value
      {1, Variant::I4(0), 0},                // an empty buffer
      {1, Variant::I4(-1), std::nullopt},    // a negative length is no length
      {1, Variant::Str("12"), std::nullopt}, // not yet converted
      {2, Variant::I4(1), std::nullopt},     // not an address
      {3, Variant::I4(1), std::nullopt},     // an address without a length
      {4, Variant::I4(1), std::nullopt},     // the length argument is missing
      {9, Variant::I4(1), std::nullopt},     // no such argument
  };
  for (const Case &c : cases) {
    // The row's length sits at index 2, right after Buffer, so only index 1 picks it up as its
    // next argument. Index 4 is the last slot and has nothing after it.
    std::vector<Variant> args = {Variant::Pointer(&byte), Variant::Pointer(&byte), c.length,
                                 Variant::Pointer(&byte), Variant::Pointer(&byte)};
    EXPECT_EQ(AddressBytes(infos, c.index, args), c.bytes) << c.index << " " << c.length.ToText();
  }
}

// A small control with three own members: one throws when told to, one
// reads the byte at the address it is given.
class ITestControl : public IActiveFormDisp {};

// One static table serves every TestControl and lives until the process ends. Event 209 shares its
// number with the standard Active property without a clash, because members and events are looked
// up separately.
const ControlTables &TestTables() {
  static const ControlTables t(
      {{217, "Fail", InvokeKind::Method, VarType::I4, {{"Throw", VarType::Bool}}},
       {218, "Twice", InvokeKind::Method, VarType::I4, {{"Value", VarType::I4}}},
       {219, "Peek", InvokeKind::Method, VarType::I4, {{"Address", VarType::IntPtr}}}},
      {{209, "OnThing", {{"Value", VarType::I4}}}});
  return t;
}

// The smallest control that can be built on the frame: it borrows the WebZarvelin class entry and
// supplies just its own three members, leaving the standard properties to the base class.
class TestControl final : public TActiveFormImpl<ITestControl> {
public:
  TestControl() : TActiveFormImpl(*FindClassByName("WebZarvelin"), TestTables()) {}

protected:
  // Reads args[0] without a check because the frame has already matched the argument count and
  // converted the types. The test on late-bound calls below holds the frame to that.
  HRESULT InvokeOwn(const MemberInfo &m, std::vector<Variant> &args, Variant &result) override {
    // Compares with 0 rather than 1, since a true Bool arrives as -1.
    if (m.dispid == 217 && args[0].num != 0)
      throw std::runtime_error("device failed");
    // Reads memory at the number given, so nothing but a real address may get this far.
    if (m.dispid == 219) {
      result = Variant::I4(*reinterpret_cast<const std::uint8_t *>(args[0].num));
      return S_OK;
    }
    // Reached by 218, and by 217 when it is told not to throw: 21 gives 42, and false gives 0.
    result = Variant::I4(static_cast<std::int32_t>(args[0].num * 2));
    return S_OK;
  }
};

class RecordingSink final : public IEventSink {
public:
  std::function<void(std::int32_t, std::vector<Variant> &)> onEvent;
  std::vector<std::int32_t> seen;
  HRESULT Invoke(std::int32_t id, std::vector<Variant> &args) override {
    // Recorded before the handler runs, so an id is kept even when the handler throws.
    seen.push_back(id);
    if (onEvent)
      onEvent(id, args);
    return S_OK;
  }
};

// Takes args by value so that tests can pass a braced list, which could not bind to the non-const
// reference Invoke wants. Whatever Invoke changes in the arguments is lost with the copy.
HRESULT Call(IControl &c, std::int32_t id, InvokeKind kind, std::vector<Variant> args,
             Variant *r = nullptr) {
  return c.Invoke(id, kind, args, r);
}

// Whatever non-zero number is put, the property reads back as -1: late bound with 5, and through
// the typed interface with 3.
TEST(ActiveForm, BooleansCrossAsVariantBool) {
  TestControl c;
  Variant r;
  ASSERT_EQ(Call(c, 201, InvokeKind::PropertyPut, {Variant::I4(5)}), S_OK);
  ASSERT_EQ(Call(c, 201, InvokeKind::PropertyGet, {}, &r), S_OK);
  EXPECT_EQ(r.type, VarType::Bool);
  EXPECT_EQ(r.num, -1);
  ASSERT_EQ(Call(c, 201, InvokeKind::PropertyPut, {Variant::Str("0")}), S_OK);
  ASSERT_EQ(Call(c, 201, InvokeKind::PropertyGet, {}, &r), S_OK);
  EXPECT_EQ(r.num, 0);
  // The typed interface sees the same property.
  void *p = nullptr;
  ASSERT_EQ(c.QueryInterface(c.ClassEntry().iid, &p), S_OK);
  // A cast from void* does not adjust the pointer, so QueryInterface must have stored exactly an
  // ITestControl pointer for this interface id.
  auto *typed = static_cast<ITestControl *>(p);
  // Starts at 1, which is neither VARIANT_TRUE (-1) nor VARIANT_FALSE (0), so a getter that wrote
  // nothing would be noticed.
  VARIANT_BOOL v = 1;
  ASSERT_EQ(typed->put_Visible(3), S_OK);
  ASSERT_EQ(typed->get_Visible(&v), S_OK);
  EXPECT_EQ(v, VARIANT_TRUE);
  EXPECT_EQ(c.QueryInterface(MakeGuid("{11111111-2222-3333-4444-555555555555}"), &p),
            E_NOINTERFACE);
}

TEST(ActiveForm, CaptionIsUnicodeAndColorIsOleColour) {
  TestControl c;
  Variant r;
  ASSERT_EQ(Call(c, dispid::kCaption, InvokeKind::PropertyPut, {Variant::Str("视频 Zarvelin")}),
            S_OK);
  ASSERT_EQ(Call(c, dispid::kCaption, InvokeKind::PropertyGet, {}, &r), S_OK);
  EXPECT_EQ(r.str, "视频 Zarvelin");
  ASSERT_EQ(Call(c, dispid::kColor, InvokeKind::PropertyPut, {Variant::I4(0x00123456)}), S_OK);
  ASSERT_EQ(Call(c, dispid::kColor, InvokeKind::PropertyGet, {}, &r), S_OK);
  EXPECT_EQ(r.num, 0x00123456);
  // An OLE colour keeps red in its lowest byte: 0x00123456 is blue 0x12, green 0x34 and red 0x56,
  // the reverse of the order QColor takes.
  EXPECT_EQ(c.palette().color(QPalette::Window), QColor(0x56, 0x34, 0x12));
}

TEST(ActiveForm, FaceIsFilledBeforeAnyColourIsPut) {
  // Over a web page an unfilled face shows the page through the control.
  QWidget page;
  page.resize(300, 200);
  QPalette green = page.palette();
  green.setColor(QPalette::Window, Qt::green);
  page.setPalette(green);
  page.setAutoFillBackground(true);
  // Allocated with new and never deleted here, because setParent hands ownership to page.
  auto *c = new TestControl;
  c->setParent(&page);
  // Sets the palette through Qt and not through the Color property, so the fill cannot be a side
  // effect of a put.
  c->setPalette(QPalette(QColor(0x40, 0x40, 0x40)));
  c->setGeometry(10, 10, 100, 100);
  const QImage shot = page.grab().toImage();
  // The control covers 10 to 109 on both axes, so (60, 60) lies on it, while (200, 150) lies on
  // the bare page.
  EXPECT_EQ(QColor(shot.pixel(60, 60)), c->palette().color(QPalette::Window));
  EXPECT_EQ(QColor(shot.pixel(200, 150)), QColor(Qt::green));
}

// Each kind of mistake has its own code: an unknown id or a kind the member lacks, then a wrong
// argument count, then a value that cannot be converted.
TEST(ActiveForm, LateBoundCallsAreCheckedAgainstTheTable) {
  TestControl c;
  Variant r;
  EXPECT_EQ(Call(c, 300, InvokeKind::Method, {}), DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(Call(c, 209, InvokeKind::PropertyPut, {Variant::I4(1)}),
            DISP_E_MEMBERNOTFOUND); // read-only
  EXPECT_EQ(Call(c, 218, InvokeKind::Method, {}), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(Call(c, 218, InvokeKind::Method, {Variant::Str("x")}), DISP_E_TYPEMISMATCH);
  ASSERT_EQ(Call(c, 218, InvokeKind::Method, {Variant::Str("21")}, &r), S_OK);
  EXPECT_EQ(r.num, 42);
  // 9 is a valid I4 and so passes the table; the refusal comes from the property itself and is
  // reported as E_FAIL.
  EXPECT_EQ(Call(c, 204, InvokeKind::PropertyPut, {Variant::I4(9)}),
            E_FAIL); // no such border style
}

TEST(ActiveForm, AnAddressArgumentTakesOnlyAnAddress) {
  // A number or text for an address is refused before the member runs: the
  // member would read memory at it.
  TestControl c;
  Variant r;
  // The list includes "0" and an empty value as well: not even a null address may be made out of
  // something that is not an IntPtr.
  for (const Variant &v :
       {Variant::Str("4096"), Variant::Str("0x1000"), Variant::I4(4096), Variant::I2(16),
        Variant::Bool(true), Variant::Str("0"), Variant{}, Variant::Str("text")}) {
    EXPECT_EQ(Call(c, 219, InvokeKind::Method, {v}, &r), DISP_E_TYPEMISMATCH) << v.ToText();
  }
  // An address handed out in this process goes through.
  const std::uint8_t byte = 0x5a;
  ASSERT_EQ(Call(c, 219, InvokeKind::Method, {Variant::Pointer(&byte)}, &r), S_OK);
  EXPECT_EQ(r.num, 0x5a);
}

TEST(ActiveForm, ThrowingMemberFailsAndTheControlStaysUsable) {
  TestControl c;
  Variant r;
  // The number is E_FAIL written out, which pins the value a caller receives. The exception itself
  // must not leave Invoke.
  EXPECT_EQ(Call(c, 217, InvokeKind::Method, {Variant::Bool(true)}, &r),
            static_cast<HRESULT>(0x80004005u));
  // Calls the same member again, with I4 0 converted to false, to show that the failure left
  // nothing behind.
  ASSERT_EQ(Call(c, 217, InvokeKind::Method, {Variant::I4(0)}, &r), S_OK);
  ASSERT_EQ(Call(c, 218, InvokeKind::Method, {Variant::I4(4)}, &r), S_OK);
  EXPECT_EQ(r.num, 8);
}

// The key goes to the sink first, and keyPressed then carries what the sink left in the argument.
// A 0 written back stops the key.
TEST(ActiveForm, KeyPressGoesThroughTheSinkWithAllSixteenBits) {
  TestControl c;
  auto sink = std::make_shared<RecordingSink>();
  c.Advise(sink);
  std::vector<QChar> delivered;
  QObject::connect(&c, &TActiveForm::keyPressed, [&](QChar k) { delivered.push_back(k); });
  sink->onEvent = [](std::int32_t id, std::vector<Variant> &args) {
    ASSERT_EQ(id, dispid::kOnKeyPress);
    ASSERT_EQ(args[0].type, VarType::I2);
    if (args[0].num == 'a')
      args[0] = Variant::I2('b');
    if (args[0].num == 'x')
      args[0] = Variant::I2(0);
  };
  auto press = [&](const QString &text) {
    // The key code is 0, so the character can come from the event's text alone.
    QKeyEvent e(QEvent::KeyPress, 0, Qt::NoModifier, text);
    QApplication::sendEvent(&c, &e);
  };
  press("a");
  press("x");
  // The character is 0x4E2D; cut to eight bits it would arrive as 0x2D, a hyphen.
  press(QString::fromUtf8("中"));
  // 'x' was suppressed; '中' arrived whole.
  EXPECT_EQ(delivered, (std::vector<QChar>{QChar('b'), QChar(0x4E2D)}));
}

TEST(ActiveForm, EventsWithoutSinkAreDroppedAndSinkExceptionsSwallowed) {
  TestControl c;
  std::vector<Variant> args{Variant::I4(1)};
  // With no sink the event is dropped and still counts as success.
  EXPECT_EQ(c.Fire(209, args), S_OK);
  auto sink = std::make_shared<RecordingSink>();
  sink->onEvent = [](std::int32_t, std::vector<Variant> &) {
    throw std::runtime_error("page error");
  };
  c.Advise(sink);
  // An exception in the handler comes back as a result code and does not unwind through the
  // control.
  EXPECT_EQ(c.Fire(209, args), E_FAIL);
  EXPECT_EQ(sink->seen, std::vector<std::int32_t>{209});
  c.Advise(nullptr);
  c.FireOnClick();
  // Still 1: after Advise(nullptr) the click no longer reaches the old sink.
  EXPECT_EQ(sink->seen.size(), 1u);
}

// Follows the module through its life. No factory is handed out before Init or for another class's
// CLSID, and unloading is refused while a control or a server lock exists.
TEST(ActiveForm, FactoryInitializesAndCountsLiveObjects) {
  ControlModule module(*FindClassByName("WebZarvelin"),
                       [](QWidget *) { return std::unique_ptr<TActiveForm>(new TestControl); });
  const Guid clsid = FindClassByName("WebZarvelin")->clsid;
  void *f = nullptr;
  EXPECT_EQ(module.GetClassObject(&clsid, &IID_IClassFactory, &f),
            CLASS_E_CLASSNOTAVAILABLE); // not started
  ASSERT_EQ(module.Init(), S_OK);
  const Guid other = FindClassByName("Ostrela")->clsid;
  EXPECT_EQ(module.GetClassObject(&other, &IID_IClassFactory, &f), CLASS_E_CLASSNOTAVAILABLE);
  ASSERT_EQ(module.GetClassObject(&clsid, &IID_IClassFactory, &f), S_OK);
  auto *factory = static_cast<IClassFactory *>(f);
  // Holding the factory does not keep the module loaded; live controls and locks do.
  EXPECT_EQ(module.CanUnloadNow(), S_OK);
  IControl *raw = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IAxControl, &raw), S_OK);
  // The caller owns the new control and ends it by deleting it, which is what brings the count
  // back down.
  std::unique_ptr<IControl> control(raw);
  EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
  control.reset();
  EXPECT_EQ(module.CanUnloadNow(), S_OK);
  factory->LockServer(true);
  EXPECT_EQ(module.CanUnloadNow(), S_FALSE);
  factory->LockServer(false);
  EXPECT_EQ(module.CanUnloadNow(), S_OK);
}

} // namespace
} // namespace zarvelin::ax
