// zarvelin-sign: keys and .sig files that the client's check accepts.
#include "servers/web/sign_tool.h"
#include "shared/base/ed25519.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace zarvelin::web {
namespace {

namespace fs = std::filesystem;

// Permission bits only: the mask 07777 drops the file type. lstat looks at a symlink itself, not
// at what it points to.
unsigned ModeOf(const fs::path &file) {
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
}

TEST(SignTool, KeygenThenSignGivesASignatureThePublicKeyAccepts) {
  test::TempDir dir("zv_sign");
  std::string publicHex;
  std::string error;
  ASSERT_TRUE(MakeSigningKey(dir / "publisher.key", &publicHex, &error)) << error;
  EXPECT_EQ(ModeOf(dir / "publisher.key"), 0600u);
  const std::string keyText = test::ReadFileBytes(dir / "publisher.key");
  // 64 hex digits and the line end.
  ASSERT_EQ(keyText.size(), 65u);
  const auto seed = ParseEd25519Key(keyText);
  ASSERT_TRUE(seed);
  EXPECT_EQ(Ed25519Hex(Ed25519PublicKey(*seed)), publicHex);
  EXPECT_EQ(keyText.find(publicHex), std::string::npos) << "the key file holds the private seed";

  test::WriteFileBytes(dir / "update", std::string(70000, 'u'));
  ASSERT_TRUE(SignWithKey(dir / "publisher.key", dir / "update", &error)) << error;
  const std::string sigText = test::ReadFileBytes(dir / "update.sig");
  // A signature is 64 bytes, so 128 hex digits and the line end make 129.
  EXPECT_EQ(sigText.size(), 129u);
  EXPECT_EQ(sigText.back(), '\n');
  const auto signature = ParseEd25519Signature(sigText);
  const auto pub = ParseEd25519Key(publicHex);
  ASSERT_TRUE(signature && pub);
  EXPECT_TRUE(Ed25519VerifyFile(*pub, dir / "update", *signature));
  // The temporary file was renamed into place, so none may be left.
  EXPECT_FALSE(fs::exists(dir / "update.sig.tmp"));

  // A second key never replaces the first.
  std::string second;
  EXPECT_FALSE(MakeSigningKey(dir / "publisher.key", &second, &error));
  EXPECT_NE(error.find("publisher.key"), std::string::npos) << error;
  EXPECT_EQ(test::ReadFileBytes(dir / "publisher.key"), keyText);
  // The public key is handed out only on success.
  EXPECT_EQ(second, "");
}

// The cases fail at different stages: opening the key, its mode, its size, its hex, and last the
// file to sign. Each must give a reason and leave no .sig.
TEST(SignTool, UnusableKeysOrFilesSignNothing) {
  test::TempDir dir("zv_sign");
  std::string publicHex;
  std::string error;
  ASSERT_TRUE(MakeSigningKey(dir / "good.key", &publicHex, &error)) << error;
  const std::string seedText = test::ReadFileBytes(dir / "good.key");
  test::WriteFileBytes(dir / "update", "program");

  // 0644 & 077 is 044, so that key is refused although its text is good. substr(1) leaves 63
  // digits, and 4096 zeros are over the 1024-byte limit.
  struct Case {
    const char *name;
    std::string keyText; // empty: no key file
    unsigned mode;
    const char *file;
  } cases[] = {
      {"no key file", "", 0600, "update"},
      {"key open to others", seedText, 0644, "update"},
      {"short key", seedText.substr(1), 0600, "update"},
      {"not hex", "z" + seedText.substr(1), 0600, "update"},
      {"large key file", std::string(4096, '0'), 0600, "update"},
      {"no file to sign", seedText, 0600, "missing"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path key = dir / "case.key";
    // The key of the case before is removed, so neither its text nor its mode carries over.
    fs::remove(key);
    if (!c.keyText.empty()) {
      test::WriteFileBytes(key, c.keyText);
      ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
    }
    // Cleared so that a reason left by the case before cannot satisfy the check below.
    error.clear();
    EXPECT_FALSE(SignWithKey(key, dir / c.file, &error));
    EXPECT_NE(error, "");
    EXPECT_FALSE(fs::exists(dir / (std::string(c.file) + ".sig")));
  }
}

TEST(SignTool, CommandLine) {
  test::TempDir dir("zv_sign");
  test::WriteFileBytes(dir / "update", "program");
  const std::string key = (dir / "k").string();
  const std::string file = (dir / "update").string();
  const auto run = [](std::vector<std::string> args) {
    // The program name goes in before any pointer is taken: a later insert could move the strings
    // and leave argv pointing at freed memory.
    args.insert(args.begin(), "zarvelin-sign");
    std::vector<char *> argv;
    for (std::string &a : args) {
      argv.push_back(a.data());
    }
    return SignToolMain(static_cast<int>(argv.size()), argv.data());
  };
  EXPECT_EQ(run({}), 2);
  EXPECT_EQ(run({"keygen"}), 2);
  EXPECT_EQ(run({"sign", key}), 2);
  EXPECT_EQ(run({"verify", key, file}), 2);
  // These four depend on their order: signing fails until a key exists, the first keygen makes it,
  // the second must not replace it, and then signing works.
  EXPECT_EQ(run({"sign", key, file}), 1) << "no key yet";
  EXPECT_EQ(run({"keygen", key}), 0);
  EXPECT_EQ(run({"keygen", key}), 1);
  EXPECT_EQ(run({"sign", key, file}), 0);
  EXPECT_TRUE(fs::exists(file + ".sig"));
}

} // namespace
} // namespace zarvelin::web
