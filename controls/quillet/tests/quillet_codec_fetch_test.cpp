// The codec library's download from the stand-in web server: what lands in
// lib/, what is left of the temporary file, and when nothing is asked.
#include "controls/quillet/tests/quillet_test_support.h"

#include <nettle/sha2.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <random>

#include "controls/quillet/quillet_codec_fetch.h"
#include "servers/web/web_server.h"
#include "shared/base/hex_text.h"

namespace zarvelin::quillet::testing {
namespace {

namespace fs = std::filesystem;

// Downloads a library from a local web server into the module's lib folder, first through
// FetchCodecLibrary, then through the QuilletCodecFetch worker and last through the whole module.
// The fixture gives each test its own folder with a web root and lib/, and serves seeded random
// bytes as the library. Outcomes are judged by what lies in lib/, by the temporary file and by the
// server's request log. The module tests reuse that fixture and must write Quillet.ini before the
// module starts.
std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char &c : s) {
    // Keeps the low byte of each draw; mt19937 gives the same sequence for a seed everywhere, so
    // the library is the same in each run.
    c = static_cast<char>(rng());
  }
  return s;
}

// Upper-case hex, as BytesToHex writes it.
std::string Sha256Hex(const std::string &bytes) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, bytes.size(), reinterpret_cast<const std::uint8_t *>(bytes.data()));
  // nettle writes raw bytes into this buffer, so it is sized to the whole 32-byte digest first; as
  // hex that makes 64 digits.
  std::string digest(SHA256_DIGEST_SIZE, '\0');
  sha256_digest(&ctx, digest.size(), reinterpret_cast<std::uint8_t *>(digest.data()));
  return BytesToHex(digest);
}

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// A missing file reads as an empty string, so a test that cares about existence checks that apart.
std::string ReadAll(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class CodecFetchTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and the test's name keep runs side by side out of each other's folders.
    base_ = fs::temp_directory_path() /
            ("zv_codec_" + std::to_string(::getpid()) + "_" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    fs::create_directories(base_ / "web");
    lib_ = base_ / "quillet" / "lib";
    fs::create_directories(lib_);
    library_ = RandomBytes(200 * 1024, 3);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server starts.
    std::ofstream(base_ / "web" / "xvid", std::ios::binary) << library_;
    web_ = std::make_unique<web::WebServer>(base_ / "web");
    ASSERT_TRUE(web_->Start(0));
  }
  void TearDown() override {
    // The server goes before the folder it serves from.
    web_.reset();
    fs::remove_all(base_);
  }

  // Asks the current server for the address, so web_ must exist; a case that replaces the server
  // gets the new one's address.
  CodecSource Source(const std::string &path, std::string digest) const {
    return CodecSource{web_->Url(path), std::move(digest)};
  }
  // symlink_status looks at the link itself, so a link whose target is gone still counts as left
  // over.
  bool TempLeft() const { return fs::exists(fs::symlink_status(CodecTempFile(lib_))); }

  fs::path base_;
  fs::path lib_;
  std::string library_;
  std::unique_ptr<web::WebServer> web_;
};

TEST_F(CodecFetchTest, OnlyTheConfiguredLibraryIsPutInPlace) {
  struct Case {
    const char *name;
    std::string path;
    std::string digest;
    std::function<void(web::WebServer &)> arrange;
    CodecFetchResult result;
  };
  const std::string right = Sha256Hex(library_);
  std::string wrong = right;
  // Changing one digit keeps the digest 64 hex digits long, so the fetch goes ahead and fails only
  // when the digests are compared.
  wrong[10] = wrong[10] == '0' ? '1' : '0';
  const std::vector<Case> cases = {
      {"right digest", "/xvid", right, {}, CodecFetchResult::Installed},
      {"right digest, lower case", "/xvid", Lower(right), {}, CodecFetchResult::Installed},
      {"wrong digest", "/xvid", wrong, {}, CodecFetchResult::DigestMismatch},
      {"not found", "/missing", right, {}, CodecFetchResult::TransferFailed},
      {"server error with a body", "/xvid", right,
       [](web::WebServer &w) { w.ForceStatus("/xvid", 500, "error page"); },
       CodecFetchResult::TransferFailed},
      {"body cut short", "/xvid", right, [](web::WebServer &w) { w.CutBody("/xvid", 4096); },
       CodecFetchResult::TransferFailed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what an earlier case installed; otherwise the failing cases would find a library in
    // place.
    fs::remove_all(lib_);
    fs::create_directories(lib_);
    // A new server per case starts with an empty request log and without the last case's forced
    // status or cut.
    web_ = std::make_unique<web::WebServer>(base_ / "web");
    ASSERT_TRUE(web_->Start(0));
    if (c.arrange) {
      c.arrange(*web_);
    }
    EXPECT_EQ(FetchCodecLibrary(Source(c.path, c.digest), lib_), c.result);
    EXPECT_FALSE(TempLeft());
    const fs::path placed = CodecLibraryFile(lib_);
    if (c.result == CodecFetchResult::Installed) {
      ASSERT_TRUE(fs::exists(placed));
      EXPECT_EQ(ReadAll(placed), library_);
      struct stat st {};
      ASSERT_EQ(::stat(placed.c_str(), &st), 0);
      // The mask drops the file type bits; the installed library is readable and writable by its
      // owner alone.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    } else {
      EXPECT_FALSE(fs::exists(placed));
    }
    // Exactly one request, also after a failure: the fetch does not try again.
    EXPECT_EQ(web_->RequestLog(), std::vector<std::string>{"GET " + c.path});
  }
}

TEST_F(CodecFetchTest, ALeftoverTempLinkIsReplacedNotFollowed) {
  // Someone left a link where the temporary file goes, and a broken
  // library where the codec is loaded from.
  const fs::path victim = base_ / "victim";
  std::ofstream(victim) << "keep me";
  fs::create_symlink(victim, CodecTempFile(lib_));
  std::ofstream(CodecLibraryFile(lib_)) << "not a library";

  EXPECT_EQ(FetchCodecLibrary(Source("/xvid", Sha256Hex(library_)), lib_),
            CodecFetchResult::Installed);
  // Writing the download through the link would have changed this file.
  EXPECT_EQ(ReadAll(victim), "keep me");
  EXPECT_EQ(ReadAll(CodecLibraryFile(lib_)), library_);
  EXPECT_FALSE(TempLeft());
}

TEST_F(CodecFetchTest, NoWorkerAndNoRequestWithoutAUsableSourceOrWhenTheLibraryLoads) {
  const std::string right = Sha256Hex(library_);
  struct Case {
    const char *name;
    std::string url;
    std::string digest;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"no digest", web_->Url("/xvid"), "", false},
      {"no address", "", right, false},
      {"digest one digit short", web_->Url("/xvid"), right.substr(1), false},
      {"digest not hex", web_->Url("/xvid"), std::string(64, 'g'), false},
      {"not http", "ftp://127.0.0.1/xvid", right, false},
      {"library loads", web_->Url("/xvid"), right, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    int probes = 0;
    QuilletCodecFetch fetch(CodecSource{c.url, c.digest}, lib_, [&] {
      ++probes;
      return c.loads;
    });
    fetch.Wait();
    // A usable source starts the worker even when the library loads. The worker probes once, finds
    // it loads and ends without a request; an unusable source never gets as far as the probe.
    EXPECT_EQ(fetch.Started(), c.loads);
    EXPECT_EQ(probes, c.loads ? 1 : 0);
    EXPECT_EQ(fetch.Result(), CodecFetchResult::NotWanted);
    EXPECT_FALSE(fs::exists(CodecLibraryFile(lib_)));
  }
  EXPECT_TRUE(web_->RequestLog().empty());
}

// The module reads the source from Quillet.ini at its start.
class CodecFetchModuleTest : public CodecFetchTest {
protected:
  void TearDown() override {
    // Stops the module while the server and folder its fetch uses still exist; tests that stopped
    // it themselves come through here again.
    StopControlModule();
    CodecFetchTest::TearDown();
  }
  void StartWith(const std::string &url, const std::string &digest) {
    const fs::path folder = base_ / "quillet";
    std::ofstream(folder / "Quillet.ini")
        << "[Quillet]\r\nDefaultServer=127.0.0.1\r\nCodecUrl=" << url
        << "\r\nCodecSha256=" << digest << "\r\n";
    QuilletOptions o = ManualClockOptions(clock_, folder);
    o.udpPort = udp_.Port();
    // Makes the library count as missing, whatever codec the machine has installed.
    o.codecLoads = [] { return false; };
    StartControlModule(std::move(o));
  }

  ManualClock clock_;
  TestUdp udp_;
};

TEST_F(CodecFetchModuleTest, ModuleStartFetchesTheMissingLibrary) {
  StartWith(web_->Url("/xvid"), Sha256Hex(library_));
  QuilletCodecFetch &fetch = CurrentModule()->CodecFetch();
  ASSERT_TRUE(fetch.Started());
  fetch.Wait();
  EXPECT_EQ(fetch.Result(), CodecFetchResult::Installed);
  EXPECT_EQ(ReadAll(CodecLibraryFile(lib_)), library_);
  EXPECT_FALSE(TempLeft());
  EXPECT_EQ(web_->RequestLog(), std::vector<std::string>{"GET /xvid"});
}

TEST_F(CodecFetchModuleTest, ModuleWithoutADigestAsksNothing) {
  StartWith(web_->Url("/xvid"), "");
  EXPECT_FALSE(CurrentModule()->CodecFetch().Started());
  // Stopping first ends anything still under way, so the empty log below is final.
  StopControlModule();
  EXPECT_TRUE(web_->RequestLog().empty());
  EXPECT_FALSE(fs::exists(CodecLibraryFile(lib_)));
}

TEST_F(CodecFetchModuleTest, ModuleStopCancelsATransferAndLeavesNothing) {
  // 204800 bytes in pieces of 1024 make 200 pieces, at 200 ms each.
  web_->PacePath("/xvid", 1024, 200); // would take 40 s
  StartWith(web_->Url("/xvid"), Sha256Hex(library_));
  // Both waits are needed so that the stop lands inside the transfer; stopped earlier, the checks
  // below would pass with nothing to cancel.
  ASSERT_TRUE(PumpUntil([&] { return !web_->RequestLog().empty(); }));
  ASSERT_TRUE(PumpUntil([&] { return TempLeft(); }));
  StopControlModule();
  EXPECT_EQ(CurrentModule(), nullptr);
  EXPECT_FALSE(TempLeft());
  EXPECT_FALSE(fs::exists(CodecLibraryFile(lib_)));
}

} // namespace
} // namespace zarvelin::quillet::testing
