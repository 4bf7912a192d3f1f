/*
 * Exercises a store that encrypts short secrets under a key kept in a private file. Each test
 * works in its own temporary folder and drives the store through its constructor, which loads or
 * creates the key, and then through Protect and Unprotect. A failed key load leaves the store
 * unusable with an error text, and a failed Unprotect gives an empty optional. The tests cover
 * round trips, altered input, rejected key files, several stores starting at once and the default
 * key path.
 */
#include "shared/base/secret_store.h"

#include "shared/base/hex_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace zarvelin;
namespace fs = std::filesystem;

namespace {

class SecretStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart. Leftovers from an earlier process with
    // the same id are removed first, because an old key file would be loaded instead of created.
    dir_ = fs::temp_directory_path() /
           ("secret_store_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads the file in binary, byte for byte. An empty file gives an empty string, which the
  // "empty" key file case relies on.
  static std::string Get(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  fs::path dir_;
};

} // namespace

TEST_F(SecretStoreTest, CreatesAPrivateKeyFileAndRoundTrips) {
  // Neither parent folder exists yet, so the store has to create them as well as the key, with
  // owner-only access.
  const fs::path keyFile = dir_ / "cfg" / "zarvelin" / "secret.key";
  SecretStore store(keyFile);
  ASSERT_TRUE(store.Usable()) << store.Error();
  EXPECT_EQ(fs::file_size(keyFile), SecretStore::kKeySize);
  EXPECT_EQ(fs::status(keyFile).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(keyFile.parent_path()).permissions(), fs::perms(0700));

  // The length of 10 keeps the NUL bytes at both ends; without it the string would stop at the
  // first one.
  for (const std::string &secret : {std::string(), std::string("proxy-pass"),
                                    std::string("\0\xFF binary\0", 10), std::string(5000, 'x')}) {
    const std::string sealed = store.Protect(secret);
    ASSERT_EQ(sealed.size(), secret.size() + SecretStore::kOverhead);
    // An empty string is found in every string, so the search would fail here for no reason.
    if (!secret.empty()) {
      EXPECT_EQ(sealed.find(secret), std::string::npos) << "secret visible in its protected form";
    }
    // For the empty secret this expects an optional that holds an empty string, which differs from
    // the empty optional of a failure.
    EXPECT_EQ(store.Unprotect(sealed), secret);
    // Stored as hex text and read back.
    EXPECT_EQ(store.Unprotect(*HexToBytes(BytesToHex(sealed))), secret);
  }
  // A fresh nonce each time.
  EXPECT_NE(store.Protect("same"), store.Protect("same"));

  // Another store over the same key file (the next program start) reads
  // what this one protected, and keeps the key.
  const std::string keyBytes = Get(keyFile);
  const std::string sealed = store.Protect("remembered");
  SecretStore later(keyFile);
  ASSERT_TRUE(later.Usable()) << later.Error();
  EXPECT_EQ(later.Unprotect(sealed), "remembered");
  EXPECT_EQ(Get(keyFile), keyBytes);
}

TEST_F(SecretStoreTest, AnyChangeShortInputOrOtherKeyIsRejected) {
  SecretStore store(dir_ / "a.key");
  SecretStore other(dir_ / "b.key");
  ASSERT_TRUE(store.Usable() && other.Usable());
  const std::string sealed = store.Protect("secret text");

  // Flip one bit in every position: nonce, ciphertext and tag alike.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    // Each round starts from the intact text, so exactly one bit differs and no earlier flip can
    // be the cause of the rejection.
    std::string bad = sealed;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(store.Unprotect(bad).has_value()) << "byte " << i;
  }
  EXPECT_FALSE(store.Unprotect(sealed.substr(0, sealed.size() - 1)).has_value());
  EXPECT_FALSE(store.Unprotect(sealed + "x").has_value());
  EXPECT_FALSE(store.Unprotect("").has_value());
  EXPECT_FALSE(store.Unprotect(std::string(SecretStore::kOverhead - 1, '\0')).has_value());
  // This is the length of a protected empty secret, so the size alone cannot reject it; the tag
  // check has to.
  EXPECT_FALSE(store.Unprotect(std::string(SecretStore::kOverhead, '\0')).has_value());
  EXPECT_FALSE(other.Unprotect(sealed).has_value());
}

// In the first three cases the content has the right length and only the mode is wrong; in the
// others the mode is right and only the length is wrong. Replacing such a file would make
// everything protected with its key unreadable, so content and mode must both survive.
TEST_F(SecretStoreTest, UnsafeOrBrokenKeyFilesAreRefusedNotReplaced) {
  struct Case {
    const char *name;
    std::string content;
    mode_t mode;
  } cases[] = {
      {"group_readable", std::string(32, 'k'), 0640},
      {"world_readable", std::string(32, 'k'), 0604},
      {"group_writable", std::string(32, 'k'), 0620},
      {"short", std::string(31, 'k'), 0600},
      {"long", std::string(33, 'k'), 0600},
      {"empty", std::string(), 0600},
  };
  for (const auto &c : cases) {
    const fs::path keyFile = dir_ / c.name;
    // The temporary stream closes at the end of this statement, so the content is on file before
    // the store opens it.
    std::ofstream(keyFile, std::ios::binary) << c.content;
    // The mode is set with chmod because the umask could strip bits from the mode given at
    // creation.
    ASSERT_EQ(::chmod(keyFile.c_str(), c.mode), 0);
    SecretStore store(keyFile);
    EXPECT_FALSE(store.Usable()) << c.name;
    EXPECT_FALSE(store.Error().empty()) << c.name;
    // An empty result can only mean failure, since even an empty secret comes out kOverhead bytes
    // long.
    EXPECT_EQ(store.Protect("x"), "") << c.name;
    EXPECT_FALSE(store.Unprotect(std::string(40, 'a')).has_value()) << c.name;
    EXPECT_EQ(Get(keyFile), c.content) << c.name << ": key file must stay as it was";
    EXPECT_EQ(fs::status(keyFile).permissions(), fs::perms(c.mode)) << c.name;
  }

  // A folder in the key file's place, and a key folder that cannot be made.
  fs::create_directories(dir_ / "dir.key");
  EXPECT_FALSE(SecretStore(dir_ / "dir.key").Usable());
  std::ofstream(dir_ / "plainfile") << "x";
  // A plain file stands where the key's folder should be, so the folder cannot be created.
  EXPECT_FALSE(SecretStore(dir_ / "plainfile" / "secret.key").Usable());
}

TEST_F(SecretStoreTest, StoresStartingTogetherAgreeOnOneKey) {
  const fs::path keyFile = dir_ / "race" / "secret.key";
  constexpr int kStores = 6;
  // All slots exist before the threads start, so each thread writes its own element and the vector
  // does not move.
  std::vector<std::unique_ptr<SecretStore>> stores(kStores);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] { stores[i] = std::make_unique<SecretStore>(keyFile); });
  }
  for (auto &t : threads) {
    t.join();
  }
  // One store seals and all of them open: a store that had kept a key of its own would fail here.
  const std::string sealed = stores[0]->Protect("shared");
  for (const auto &s : stores) {
    ASSERT_TRUE(s->Usable()) << s->Error();
    EXPECT_EQ(s->Unprotect(sealed), "shared");
  }
  // No temporary file is left beside the key.
  int files = 0;
  for ([[maybe_unused]] const auto &e : fs::directory_iterator(keyFile.parent_path())) {
    ++files;
  }
  EXPECT_EQ(files, 1);
}

TEST_F(SecretStoreTest, DefaultPathFollowsXdgConfigHomeThenHome) {
  ::setenv("XDG_CONFIG_HOME", (dir_ / "xdg").c_str(), 1);
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  // An absolute XDG_CONFIG_HOME wins over HOME. A relative one is ignored, as if it were not set.
  EXPECT_EQ(SecretStore::DefaultKeyFilePath(), dir_ / "xdg" / "zarvelin" / "secret.key");
  ::setenv("XDG_CONFIG_HOME", "relative/path", 1);
  EXPECT_EQ(SecretStore::DefaultKeyFilePath(),
            dir_ / "home" / ".config" / "zarvelin" / "secret.key");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(SecretStore::DefaultKeyFilePath(),
            dir_ / "home" / ".config" / "zarvelin" / "secret.key");
  // HOME already points into the test folder, so the key that the default constructor creates
  // lands there and not in the user's own configuration.
  SecretStore store;
  EXPECT_TRUE(store.Usable()) << store.Error();
  EXPECT_EQ(store.KeyFilePath(), dir_ / "home" / ".config" / "zarvelin" / "secret.key");
  EXPECT_TRUE(fs::exists(store.KeyFilePath()));
}
