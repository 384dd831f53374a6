// The update check's signature verification with keys made here, in the
// minisign formats the update service signs with, and the check as a page
// asks it through the page bridge, against an update feed on loopback.
#include "shell/update_check.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>
#include <memory>
#include <set>
#include <string>

#include "shell/desktop_part/app.h"
#include "shell/bridge.h"
#include "shell/loopback_hub.h"
#include "shell/desktop_part/shell_operations.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

// The buffer holds four characters per started group of three bytes, plus one for the NUL that
// EVP_EncodeBlock writes after the text. For 74 bytes that is 4 * 25 + 1 = 101.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  // The returned count leaves out the NUL, so the resize drops it: 101 becomes 100. Without this
  // the NUL would end up inside the minisign lines built from the result.
  out.resize(static_cast<size_t>(n));
  return out;
}

// Returns the raw 64-byte digest, not hex, because minisign's pre-hashed form signs exactly those
// bytes.
std::string blake2b(std::string_view bytes) {
  std::string digest(64, '\0');
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &size, EVP_blake2b512(),
             nullptr);
  return digest;
}

// An Ed25519 signing key in minisign's forms.
class Signer {
 public:
  // Each Signer generates a fresh random key, so two built with the same id still have different
  // keys. The id is placed in the files as raw bytes; minisign's format gives it eight, which
  // "ABCDEFGH" fills.
  explicit Signer(std::string key_id) : id_(std::move(key_id)), key_(nullptr, EVP_PKEY_free) {
    EVP_PKEY* k = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &k);
    EVP_PKEY_CTX_free(ctx);
    // Keygen allocated the key because `k` was null; from here key_ owns it and frees it.
    key_.reset(k);
  }

  // The Base64 of the two-line public-key file.
  std::string public_file() const {
    // An Ed25519 public key is 32 bytes. `size` goes in as the buffer's capacity and comes back as
    // the length written.
    std::string raw(32, '\0');
    size_t size = raw.size();
    EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &size);
    // The inner line encodes 2 + 8 + 32 = 42 bytes, which gives 56 Base64 characters. The whole
    // two-line text is then encoded once more.
    return base64("untrusted comment: minisign public key\n" + base64("Ed" + id_ + raw) + "\n");
  }

  // The Base64 of the four-line signature file; `algorithm` "Ed" or "ED".
  std::string signature_file(std::string_view bytes, const std::string& algorithm = "ED",
                             const std::string& trusted = "timestamp:1 file:korvel.tar.gz") const {
    // "ED" signs the 64-byte BLAKE2b digest, any other value the bytes themselves. The same two
    // letters go into the signature line, which tells the verifier which form to check.
    const std::string sig = sign(algorithm == "ED" ? blake2b(bytes) : std::string(bytes));
    // The second signature covers the first signature followed by the comment's text, without its
    // "trusted comment: " prefix. That ties the comment to this one package signature.
    const std::string global = sign(sig + trusted);
    return base64("untrusted comment: signature\n" + base64(algorithm + id_ + sig) + "\ntrusted comment: " + trusted +
                  "\n" + base64(global) + "\n");
  }

 private:
  std::string sign(std::string_view message) const {
    std::string sig(64, '\0');
    size_t size = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so the digest argument must be null, and the message has to be
    // signed in a single EVP_DigestSign call rather than in updates.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  std::string id_;
  // The deleter is a function pointer, so the constructor has to pass EVP_PKEY_free along with the
  // initial null.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

// Flattens a Status to text so that success and each failure fit in one expected column.
std::string outcome(const Status& s) { return s ? "ok" : s.error().message; }

TEST(UpdateSignature, OnlyTheRightKeyOverTheRightBytesVerifies) {
  const Signer maker("ABCDEFGH");
  const Signer other("ZYXWVUTS");
  // Shares maker's id so that the key id comparison passes and the case gets as far as the
  // signature itself.
  const Signer same_id_other_key("ABCDEFGH");
  const std::string package = "the update package";
  struct Case {
    const char* what;
    std::string key, signature, bytes, expected;
  } cases[] = {
      {"pre-hashed", maker.public_file(), maker.signature_file(package), package, "ok"},
      {"plain", maker.public_file(), maker.signature_file(package, "Ed"), package, "ok"},
      {"changed bytes", maker.public_file(), maker.signature_file(package), package + "!",
       "the update's signature does not verify"},
      {"another key id", maker.public_file(), other.signature_file(package), package,
       "the update was signed with another key"},
      {"another key, same id", maker.public_file(), same_id_other_key.signature_file(package), package,
       "the update's signature does not verify"},
      {"not a signature", maker.public_file(), "bm90IGEgc2lnbmF0dXJl", package,
       "the update signature is not a minisign signature"},
      {"no key", "", maker.signature_file(package), package, "the update key is not a minisign public key"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(verify_minisign(c.key, c.signature, c.bytes)), c.expected) << c.what;
}

TEST(UpdateSignature, TheTrustedCommentIsSignedToo) {
  const Signer maker("ABCDEFGH");
  const std::string package = "the update package";
  // swap in another trusted comment, keeping the rest of the file
  std::string file = maker.signature_file(package);
  // Decoding yields three bytes for every four characters, so this is more than enough room.
  // EVP_DecodeBlock counts `=` padding as zero bytes, which is why trailing NULs are stripped
  // below before the text is encoded again.
  std::string text(4 * file.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(file.data()), static_cast<int>(file.size()));
  text.resize(static_cast<size_t>(n));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  const auto at = text.find("file:korvel.tar.gz");
  ASSERT_NE(at, std::string::npos);
  // The replacement is also 18 characters long. The package signature stays untouched and valid,
  // so only the check over the trusted comment can reject the file.
  text.replace(at, 18, "file:other.tar.gz!");
  EXPECT_EQ(outcome(verify_minisign(maker.public_file(), base64(text), package)),
            "the update's trusted comment is not signed");
}

TEST(UpdateCheck, AddressVersionsAndNoKey) {
  AppConfig config = build_app_config();
  // The expected ending holds the build's platform and version, so a version change has to be made
  // here and in the feed path of the page test below.
  EXPECT_TRUE(update_url(config).ends_with("/updates/linux/x86_64/0.1.5")) << update_url(config);
  // Parts compare as numbers, not text: 0.1.10 is newer than 0.1.9, and 000.1.5 equals 0.1.5. A
  // leading "v" is accepted, while "1.0" and "soon" are never offered as newer.
  struct Case {
    const char* offered;
    const char* current;
    bool newer;
  } cases[] = {{"0.1.6", "0.1.5", true},
               {"v0.2.0", "0.1.5", true},
               {"0.1.5", "0.1.5", false},
               {"0.1.10", "0.1.9", true},
               {"0.1.4", "0.1.5", false},
               {"1.0", "0.1.5", false},
               {"soon", "0.1.5", false},
               // parts too large for any integer still compare, by value
               {"v99999999999999999999.0.0", "0.1.5", true},
               {"0.1.5", "99999999999999999999.0.0", false},
               {"99999999999999999999.0.0", "99999999999999999998.9.9", true},
               {"0.1.099999999999999999999", "0.1.5", true},
               {"000.1.5", "0.1.5", false},
               {"0.2.0", "0.1.99999999999999999999", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(newer_version(c.offered, c.current), c.newer) << c.offered << " over " << c.current;
  }
  config.updater.pubkey.clear();
  EXPECT_FALSE(checks_for_updates(config));
  auto answer = check_for_update(config);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "This build of Korvel has no update key, so it does not check for updates.");
}

// Only what the update operations need of the application: its configuration.
class ConfigOnlyApp : public App {
 public:
  // Keeps its own copy, so changing the caller's configuration afterwards does not reach this
  // application.
  explicit ConfigOnlyApp(AppConfig config) : config_(std::move(config)) {}
  const AppConfig& config() const override { return config_; }
  GtkWindow* window(std::string_view) const override { return nullptr; }
  WebKitWebView* web_view(std::string_view) const override { return nullptr; }
  Result<GtkWindow*> create_window(const WindowSpec&) override { return fail("no windows here"); }
  void show_and_focus(std::string_view) override {}
  void hide(std::string_view) override {}
  void emit(std::string_view, const Json&) override {}
  void emit_to(std::string_view, std::string_view, const Json&) override {}
  void quit() override {}

 private:
  AppConfig config_;
};

// The one reply a page gets to a shell operation; "no reply" when none came.
std::string ask(const PageBridge& bridge, const std::string& op) {
  // Shared with the callback, so a reply arriving after the wait has timed out still finds a live
  // promise.
  auto promise = std::make_shared<std::promise<Json>>();
  // Setting a promise twice throws, so only the first reply is stored and later ones are dropped.
  auto replies = std::make_shared<std::atomic<int>>(0);
  bridge.handle("panel", Json{{"kind", "shell"}, {"op", op}}, [promise, replies](Json reply) {
    if (replies->fetch_add(1) == 0) promise->set_value(std::move(reply));
  });
  auto future = promise->get_future();
  // The time limit turns an operation that never replies into a failed comparison instead of a
  // hung test.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "no reply";
  return dump_json(future.get());
}

// The shell answers exactly the operations declared for the pages (the list
// their contract is written from): none missing, none undeclared.
TEST(UpdateCheck, TheShellAnswersExactlyTheDeclaredOperations) {
  ConfigOnlyApp app(build_app_config());
  std::set<std::string, std::less<>> answered;
  for (const auto& [name, body] : shell_operations(app)) answered.insert(name);
  // Both sides are sets, so order does not matter and a name present on only one side fails the
  // comparison.
  const std::set<std::string, std::less<>> declared(kShellOperations.begin(), kShellOperations.end());
  EXPECT_EQ(answered, declared);
}

TEST(UpdateCheck, APageGetsAnAnswerToEveryCheckAndInstall) {
  testing::TempDir dir;
  testing::LoopbackFiles feed(dir / "feed");
  ASSERT_FALSE(feed.url().empty()) << feed.error();
  const Signer maker("ABCDEFGH");
  const std::string package = "the update package";
  testing::write_file(dir / "feed" / "korvel.tar.gz", package);
  CommandTable no_commands;

  AppConfig config = build_app_config();
  // With the placeholders filled in as linux, x86_64 and 0.1.5, the request lands on the file the
  // loop below writes.
  config.updater.endpoint = feed.url() + "/updates/{{target}}/{{arch}}/{{current_version}}";
  config.updater.pubkey = maker.public_file();
  ConfigOnlyApp app(config);
  PageBridge bridge(no_commands, shell_operations(app));
  // Answers are compared as serialized text, so key order counts, as does the null date for a feed
  // entry that has none.
  struct Case {
    const char* offered;
    const char* answer;
  } cases[] = {
      {"0.2.0", R"({"ok":{"version":"0.2.0","notes":"Faster.","date":null}})"},
      {"0.1.5", R"({"ok":null})"},
      // a version part no integer holds: newer all the same, and answered
      {"v99999999999999999999.0.0", R"({"ok":{"version":"v99999999999999999999.0.0","notes":"Faster.","date":null}})"},
  };
  for (const auto& c : cases) {
    // Each case overwrites the same file: the path names the running version, which stays 0.1.5,
    // and only the offered version changes.
    testing::write_file(dir / "feed" / "updates" / "linux" / "x86_64" / "0.1.5",
                        dump_json(Json{{"version", c.offered},
                                       {"notes", "Faster."},
                                       {"url", feed.url() + "/korvel.tar.gz"},
                                       {"signature", maker.signature_file(package)}}));
    EXPECT_EQ(ask(bridge, "updater.check"), c.answer) << c.offered;
  }
  EXPECT_EQ(ask(bridge, "updater.install"), R"({"err":"On Linux, Korvel is updated by your package manager."})");

  // A build without a key says so at once, and asks nobody.
  config.updater.pubkey.clear();
  // A second application and bridge are needed because the first still holds the configuration
  // with the key.
  ConfigOnlyApp keyless(config);
  PageBridge keyless_bridge(no_commands, shell_operations(keyless));
  std::filesystem::remove_all(dir / "feed" / "updates");
  // The feed's documents are gone by now, so this answer can only come from the missing key. It
  // arrives under "ok" with "checks" false, not as an "err".
  EXPECT_EQ(
      ask(keyless_bridge, "updater.check"),
      R"({"ok":{"checks":false,"reason":"This build of Korvel has no update key, so it does not check for updates."}})");
}

}  // namespace
}  // namespace korvel
