// The Secret Service layer against a real gnome-keyring on a private bus.
#include <gtest/gtest.h>

#include "platform/secret_store.h"
#include "service/fake_service.h"
#include "service/private_keyring.h"
#include "app/commands.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

using testing::FakeService;
using testing::ScopedEnv;
using testing::Scripted;
using testing::tokens_body;

class KeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::PrivateKeyring::shared().ready()) << testing::PrivateKeyring::shared().error();
    ASSERT_TRUE(make_secret_service_store()->remove());
  }
};

std::string shown(const Result<std::optional<std::string>>& read) {
  if (!read) return "error: " + read.error().message;
  return read->value_or("(none)");
}

TEST_F(KeyringTest, TheItemIsWrittenReplacedReadAndDeleted) {
  auto store = make_secret_service_store();
  EXPECT_EQ(shown(store->read()), "(none)");
  ASSERT_TRUE(store->write("first"));
  ASSERT_TRUE(store->write("second"));  // an existing item is replaced, not duplicated
  EXPECT_EQ(shown(store->read()), "second");
  EXPECT_EQ(shown(system_secret_store().read()), "second");  // a Secret Service exists: it is used
  ASSERT_TRUE(store->remove());
  ASSERT_TRUE(store->remove());  // absent: still fine
  EXPECT_EQ(shown(store->read()), "(none)");
}

TEST_F(KeyringTest, SignInKeepsTheRefreshTokenInTheKeyringNotInAFile) {
  FakeService fake;
  testing::TempDir data;
  ScopedEnv data_env("KORVEL_DATA", data.path().c_str());
  ScopedEnv api("KORVEL_API_URL", fake.url().c_str());
  fake.answer("/auth/email/verify", Scripted{200, tokens_body("access-k", "refresh-k", 3600)});
  auto r = command_table().call("auth_email_verify", Json{{"email", "ada@example.com"}, {"code", "1"}}).get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(shown(make_secret_service_store()->read()), "refresh-k");
  EXPECT_FALSE(std::filesystem::exists(data / "refresh-token"));
  EXPECT_EQ(dump_json(*command_table().call("auth_sign_out").get()), "null");
  EXPECT_EQ(shown(make_secret_service_store()->read()), "(none)");
}

TEST(SecretStoreWithoutBus, FallsBackToAPrivateFileAndNeverAutolaunchesABus) {
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  testing::TempDir data;
  ScopedEnv data_env("KORVEL_DATA", data.path().c_str());
  auto present = secret_service_present();
  ASSERT_TRUE(present);
  EXPECT_FALSE(*present);
  EXPECT_EQ(shown(system_secret_store().read()), "(none)");
  ASSERT_TRUE(system_secret_store().write("r1"));
  EXPECT_EQ(testing::read_file(data / "refresh-token"), "r1");
  EXPECT_EQ(shown(system_secret_store().read()), "r1");
  ASSERT_TRUE(system_secret_store().remove());
  EXPECT_EQ(shown(system_secret_store().read()), "(none)");
}

TEST(SecretStoreWithoutBus, AnUnreachableBusIsAnErrorNotAnEmptyStore) {
  ScopedEnv dead_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvel-test-bus");
  testing::TempDir data;
  ScopedEnv data_env("KORVEL_DATA", data.path().c_str());
  testing::write_file(data / "refresh-token", "r1");
  EXPECT_TRUE(shown(system_secret_store().read()).starts_with("error: session bus"));
}

}  // namespace
}  // namespace korvel
