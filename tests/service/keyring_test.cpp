// The Secret Service layer against a real gnome-keyring on a private bus.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/process.h"

#include "platform/secret_store.h"
#include "service/fake_service.h"
#include "service/private_keyring.h"
#include "app/desktop_part/commands.h"
#include "support/private_bus.h"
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

// A desktop that logs in without the keyring's password leaves the keyring
// locked, and the user may dismiss the unlock prompt: the sign-in is then
// out of reach for a while, not gone. Through the page commands, with the
// process-wide token keeper started afresh (as at the application's start).
TEST_F(KeyringTest, ALockedKeyringKeepsTheSignInUntilItIsUnlocked) {
  FakeService fake;
  testing::TempDir data;
  ScopedEnv data_env("KORVEL_DATA", data.path().c_str());
  ScopedEnv api("KORVEL_API_URL", fake.url().c_str());
  auto call = [](const std::string& name) { return dump_json(*command_table().call(name).get()); };
  ASSERT_EQ(call("auth_sign_out"), "null");  // empties the keeper's caches
  ASSERT_TRUE(make_secret_service_store()->write("refresh-l"));
  testing::write_file(data / "account.json", R"({"email":"ada@example.com","userId":"u1"})");
  auto& keyring = testing::PrivateKeyring::shared();
  ASSERT_TRUE(keyring.lock());
  struct UnlockAtEnd {
    ~UnlockAtEnd() { (void)testing::PrivateKeyring::shared().unlock(); }  // for the tests after this one
  } unlock_at_end;

  EXPECT_EQ(shown(make_secret_service_store()->read()),
            "error: secret service: the keyring that holds the sign-in is locked");
  EXPECT_EQ(call("api_token"), R"("")");
  EXPECT_EQ(call("api_token"), R"("")");
  EXPECT_EQ(call("auth_status"), R"({"signedIn":true,"email":"ada@example.com"})");
  // A request that needs the sign-in says what keeps it, not "sign in".
  auto account = command_table().call("account").get();
  ASSERT_FALSE(account);
  EXPECT_EQ(
      account.error().message,
      "Still signed in, but the sign-in cannot be read now (secret service: the keyring that holds the sign-in is "
      "locked). Unlock your login keyring (in Passwords and Keys, or by logging in to the desktop with your "
      "password), then try again.");
  EXPECT_TRUE(fake.requests_to("/auth/refresh").empty());
  const std::string log = testing::read_file(data / "launch.log");
  const std::string line =
      "sign-in: the refresh token cannot be read now (secret service: the keyring that holds the sign-in is "
      "locked); still signed in";
  const auto first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "said more than once: " << log;

  ASSERT_TRUE(keyring.unlock());
  fake.answer("/auth/refresh", Scripted{200, tokens_body("access-l", "refresh-l", 3600)});
  EXPECT_EQ(call("api_token"), R"("access-l")");
  ASSERT_EQ(fake.requests_to("/auth/refresh").size(), 1u);
  EXPECT_EQ(fake.requests_to("/auth/refresh")[0].body, R"({"refreshToken":"refresh-l"})");
  EXPECT_EQ(call("auth_sign_out"), "null");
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

// The address of a session bus on which the Secret Service is only
// activatable, and the keyring it starts has no collection at all (nobody
// unlocked a login keyring): it cannot store anything.
constexpr const char* kActivatableBus = "KORVEL_TEST_ACTIVATABLE_BUS";

// Starts the bus, prints its address, waits for its input to end, then stops
// the keyring the bus started (if any) and the bus.
constexpr const char* kActivatableScript = R"(
dir=$1
dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=3 3>"$dir/address" &
bus=$!
i=0
while [ ! -s "$dir/address" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$dir/address")
export DBUS_SESSION_BUS_ADDRESS
echo "$DBUS_SESSION_BUS_ADDRESS"
cat >/dev/null
keyring=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
  --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets 2>/dev/null | tr -dc 0-9)
[ -n "$keyring" ] && kill "$keyring" 2>/dev/null
kill $bus 2>/dev/null
wait
)";

// The sign-in itself runs in a child process of its own, on that bus (GLib
// keeps one session connection per process).
TEST(ActivatableKeyringChild, SignInKeepsTheTokenInThePrivateFile) {
  const char* address = std::getenv(kActivatableBus);
  if (address == nullptr) GTEST_SKIP() << "runs only as the child of ActivatableKeyring";
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);  // this program starts without one
  auto present = secret_service_present();
  ASSERT_TRUE(present) << present.error().message;
  ASSERT_TRUE(*present) << "the Secret Service is not activatable here";
  FakeService fake;
  testing::TempDir data;
  ScopedEnv data_env("KORVEL_DATA", data.path().c_str());
  ScopedEnv api("KORVEL_API_URL", fake.url().c_str());
  fake.answer("/auth/email/verify", Scripted{200, tokens_body("access-a", "refresh-a", 3600)});
  auto r = command_table().call("auth_email_verify", Json{{"email", "ada@example.com"}, {"code", "1"}}).get();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(testing::read_file(data / "refresh-token"), "refresh-a");
  EXPECT_EQ(std::filesystem::status(data / "refresh-token").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(shown(system_secret_store().read()), "refresh-a");
  EXPECT_NE(testing::read_file(data / "launch.log").find("keyring: the Secret Service could not keep the sign-in ("),
            std::string::npos)
      << testing::read_file(data / "launch.log");
  EXPECT_EQ(dump_json(*command_table().call("auth_status").get()), R"({"signedIn":true,"email":"ada@example.com"})");
  EXPECT_EQ(dump_json(*command_table().call("auth_sign_out").get()), "null");
  EXPECT_FALSE(std::filesystem::exists(data / "refresh-token"));
}

TEST(ActivatableKeyring, ASecretServiceThatCannotStoreLeavesTheTokenInThePrivateFile) {
  testing::TempDir dir;
  std::string config = testing::private_bus_config(dir.path());
  config.replace(config.find("</busconfig>"), 12,
                 "  <servicedir>" + (dir / "services").string() + "</servicedir>\n</busconfig>");
  testing::write_file(dir / "bus.conf", config);
  testing::write_file(dir / "services" / "org.freedesktop.secrets.service",
                      "[D-BUS Service]\nName=org.freedesktop.secrets\n"
                      "Exec=/usr/bin/gnome-keyring-daemon --start --foreground --components=secrets\n");
  std::filesystem::create_directories(dir / "data");
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  ProcessOptions options;
  options.env = {{"XDG_DATA_HOME", (dir / "data").string()},
                 {"XDG_RUNTIME_DIR", (dir / "run").string()},
                 {"HOME", dir.path().string()}};
  auto bus = spawn_child({"sh", "-c", kActivatableScript, "sh", dir.path().string()}, options);
  ASSERT_TRUE(bus) << bus.error().message;
  const std::string address = testing::read_line(bus->stdout_fd(), std::chrono::seconds(15));
  ASSERT_FALSE(address.empty()) << "the private bus did not start";
  options.env.push_back({kActivatableBus, address});
  options.deadline = std::chrono::seconds(120);
  auto child = run_process({"/proc/self/exe", "--gtest_filter=ActivatableKeyringChild.*"}, options);
  bus->close_stdin();
  (void)bus->wait(std::chrono::seconds(10));
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_TRUE(child->ok()) << child->out << child->err;
  EXPECT_NE(child->out.find("[  PASSED  ] 1 test"), std::string::npos) << child->out;
}

}  // namespace
}  // namespace korvel
