// Uploading an audio piece for transcription, through the process command
// table, against the fake service.
#include "service/recording_upload.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <thread>

#include "service/fake_service.h"
#include "support/command_answer.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::command_answer;
using testing::FakeService;
using testing::ScopedEnv;
using testing::Scripted;

// Drives the `transcribe_piece` command through the process's command table and checks both the
// text it answers and the request that reached a local service. SetUp signs out and in again,
// which leaves `access-1` cached for the upload to send as its bearer token. Tests script the fake
// service before they upload, then read its recorded requests. The memory test points the address
// at a counting socket server instead and relies on that cached token, as the server knows only
// uploads. Members initialise in declaration order, so the fake service and the folder come before
// the environment entries that use them.
class RecordingUploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      // the process keeps its token caches between tests: start each signed out
      ScopedEnv offline("KORVEL_API_URL", "http://127.0.0.1:9");
      // Signing out here goes to a port that refuses the connection and must still answer null, so
      // the fake service records nothing from it.
      ASSERT_EQ(command_answer("auth_sign_out"), "null");
    }
    // The answer has to be scripted before the sign-in command on the next statement asks for it.
    fake_.answer("/auth/email/verify", Scripted{200, testing::tokens_body("access-1", "refresh-1", 3600)});
    ASSERT_EQ(command_answer("auth_email_verify", {{"email", "ada@example.com"}, {"code", "1"}}),
              R"({"email":"ada@example.com","userId":"u1"})");
    // The length is given because the piece starts with a NUL byte: built from the literal alone,
    // the string would be empty. The 14 bytes are NUL, 0x01, the eleven of `piece bytes`, and
    // 0xff.
    testing::write_file(piece_, std::string("\0\x01piece bytes\xff", 14));
  }
  std::string upload(const fs::path& path) { return command_answer("transcribe_piece", {{"path", path.string()}}); }

  FakeService fake_;
  testing::TempDir data_;
  ScopedEnv data_env_{"KORVEL_DATA", data_.path().c_str()};
  ScopedEnv api_{"KORVEL_API_URL", fake_.url().c_str()};
  fs::path recordings_ = data_ / "Recordings";
  fs::path piece_ = recordings_ / "6f9619ff-8b86-d011-b42d-00cf4fc964ff.p0.m4a";
};

TEST_F(RecordingUploadTest, SendsTheBytesAndAnswersTheServiceAsItCame) {
  // The keys of a line are not in alphabetical order and `z` is an extra one, so an answer that
  // was sorted or reduced to known fields would fail the comparison.
  fake_.answer("/call-transcript", Scripted{200, R"({"lines":[{"start":1.5,"speaker":"A","text":"hi"}],"z":1})"});
  EXPECT_EQ(upload(piece_), R"({"lines":[{"start":1.5,"speaker":"A","text":"hi"}],"z":1})");
  const auto sent = fake_.requests_to("/call-transcript");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].headers.at("authorization"), "Bearer access-1");
  EXPECT_EQ(sent[0].headers.at("content-type"), "audio/mp4");
  EXPECT_EQ(sent[0].body, std::string("\0\x01piece bytes\xff", 14));
}

TEST_F(RecordingUploadTest, AnswersOfTheServiceBecomeValuesOrSentences) {
  struct Case {
    const char* name;
    Scripted scripted;
    // The exact text the command gives. An empty `message` string still wins over the fixed
    // sentence, so that row expects `error: ` with nothing after it.
    std::string answer;
  } cases[] = {
      {"empty success", Scripted{200, ""}, "null"},
      {"success that is not JSON", Scripted{200, "<html>ok</html>"}, "null"},
      {"no content", Scripted{204, ""}, "null"},
      {"a message", Scripted{500, R"({"message":"Audio too long."})"}, "error: Audio too long."},
      {"an empty message", Scripted{400, R"({"message":""})"}, "error: "},
      {"HTML error page", Scripted{502, "<html><body>Bad Gateway</body></html>", {{"content-type", "text/html"}}},
       "error: The recording couldn't be transcribed."},
      {"empty error", Scripted{503, ""}, "error: The recording couldn't be transcribed."},
      {"message not a string", Scripted{500, R"({"message":5})"}, "error: The recording couldn't be transcribed."},
      {"error as an array", Scripted{500, R"(["message"])"}, "error: The recording couldn't be transcribed."},
      {"401 is not special", Scripted{401, R"({"message":"Expired."})"}, "error: Expired."},
  };
  // The service hands out scripted answers in the order they were added, so all are queued first
  // and the next loop must upload in the same order to match each row.
  for (const auto& c : cases) fake_.answer("/call-transcript", c.scripted);
  for (const auto& c : cases) EXPECT_EQ(upload(piece_), c.answer) << c.name;
  EXPECT_EQ(command_answer("api_token"), "\"access-1\"") << "a 401 keeps the token";
}

TEST_F(RecordingUploadTest, OnlyRegularPiecesInsideRecordingsAreRead) {
  // Has the right extension and is a regular file, so only its place outside the recordings folder
  // can get it refused.
  const fs::path outside = data_ / "secret.m4a";
  testing::write_file(outside, "private");
  testing::write_file(recordings_ / "sub" / "x.m4a", "a");
  testing::write_file(recordings_ / "upper.M4A", "a");
  testing::write_file(recordings_ / "video.mp4", "a");
  testing::write_file(recordings_ / ".m4a", "a");
  // The link's target exists and is readable; following it would send the private file under an
  // acceptable name.
  fs::create_symlink(outside, recordings_ / "link.m4a");
  fs::create_directory(recordings_ / "folder.m4a");
  // Opening a FIFO for reading normally blocks until a writer comes, so code that opened it before
  // checking its kind could hang this test.
  ASSERT_EQ(::mkfifo((recordings_ / "pipe.m4a").c_str(), 0600), 0);
  // Both `..` rows lead to the real piece and are still refused, so a path is judged as it is
  // written. The last row is relative, and refused although its folder and file names are right.
  const fs::path cases[] = {
      recordings_ / "sub" / "x.m4a",
      recordings_ / "sub" / ".." / piece_.filename(),
      data_ / "other" / ".." / "Recordings" / piece_.filename(),
      recordings_ / "upper.M4A",
      recordings_ / "video.mp4",
      recordings_ / ".m4a",
      recordings_ / "link.m4a",
      recordings_ / "folder.m4a",
      recordings_ / "pipe.m4a",
      outside,
      fs::path("Recordings") / piece_.filename(),
  };
  for (const auto& path : cases) EXPECT_EQ(upload(path), "error: Not a recording piece.") << path;
  // A well-formed name with no file behind it passes the path check and fails with the system's
  // reason instead, so the two errors stay distinct.
  const std::string missing = upload(recordings_ / "gone.m4a");
  EXPECT_TRUE(missing.ends_with("No such file or directory")) << missing;
  EXPECT_TRUE(fake_.requests_to("/call-transcript").empty()) << "nothing was sent";
}

// A service that takes one upload and keeps none of it: it counts the
// body's bytes and answers 200 {}.
class CountingService {
 public:
  CountingService() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in `addr` is zero, so the system picks a free one and getsockname reads back which.
    // listen runs before the constructor returns, so a client can connect before the thread
    // reaches accept.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(listener_, 4) == 0 &&
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  // The shutdown wakes a thread still blocked in accept when no client came. The listener is
  // closed only after the join, so the thread never uses a closed descriptor.
  ~CountingService() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::uint64_t body_bytes() const { return body_bytes_; }

 private:
  void serve() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string head;
    char buffer[65536];
    std::uint64_t length = 0;
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      // The header block may arrive over several reads, so bytes are collected until the blank
      // line is found; after that they are only counted.
      if (head.find("\r\n\r\n") == std::string::npos) {
        head.append(buffer, static_cast<size_t>(n));
        const auto end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        std::string lower = head.substr(0, end);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = lower.find("content-length: ");
        // 16 is the length of `content-length: `, and stoull stops at the line's end. Without that
        // header the length stays 0 and the loop ends with the head.
        if (at != std::string::npos) length = std::stoull(lower.substr(at + 16));
        // The read that completes the head may already carry body bytes. With the blank line at
        // 150 and 200 bytes collected, 200 - 150 - 4 = 46 belong to the body.
        body_bytes_ += head.size() - end - 4;
      } else {
        body_bytes_ += static_cast<std::uint64_t>(n);
      }
      // The client keeps the connection open while it waits for the answer, so the end must be
      // found by counting, not by waiting for read to return 0.
      if (body_bytes_ >= length) break;
    }
    const std::string answer = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\nconnection: close\r\n\r\n{}";
    (void)!::write(fd, answer.data(), answer.size());
    ::close(fd);
  }
  int listener_ = -1;
  int port_ = 0;
  // Atomic because the test's thread reads it while the serving thread adds to it.
  std::atomic<std::uint64_t> body_bytes_{0};
  std::thread thread_;
};

// The highest resident memory of this process since its mark was reset.
std::uint64_t peak_resident_kib() {
  const std::string status = testing::read_file("/proc/self/status");
  const auto at = status.find("VmHWM:");
  // Skips the six characters of the label; stoull then passes the blanks and stops before the
  // unit.
  return at == std::string::npos ? 0 : std::stoull(status.substr(at + 6));
}

TEST_F(RecordingUploadTest, ALongRecordingIsStreamedNotHeldInMemory) {
  const fs::path piece = recordings_ / "6f9619ff-8b86-d011-b42d-00cf4fc964ff.p1.m4a";
  constexpr std::uint64_t kSize = 200ull << 20;
  testing::write_file(piece, "");
  fs::resize_file(piece, kSize);  // sparse: reading it costs no disk
  CountingService service;
  // The access token is cached from the sign-in: the upload alone goes here.
  ScopedEnv api("KORVEL_API_URL", service.url().c_str());
  const int marks = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);  // "5" resets the peak below
  ASSERT_GE(marks, 0);
  ASSERT_EQ(::write(marks, "5", 1), 1);
  ::close(marks);
  // Taken after the reset, so earlier tests' peaks don't hide the growth. The peak can't fall
  // without another reset, so the subtraction below doesn't wrap.
  const std::uint64_t before = peak_resident_kib();
  EXPECT_EQ(upload(piece), "{}");
  const std::uint64_t grown = peak_resident_kib() - before;
  EXPECT_EQ(service.body_bytes(), kSize);
  // The limit is 204800 / 4 = 51200 KiB. The counting server runs in this same process, so its
  // memory is part of the measurement, which is why it must not keep the body.
  EXPECT_LT(grown, (kSize >> 10) / 4) << "KiB more at the peak while uploading " << (kSize >> 10) << " KiB";
}

TEST_F(RecordingUploadTest, SignedOutOrUnreachable) {
  {
    ScopedEnv unreachable("KORVEL_API_URL", "http://127.0.0.1:9");
    EXPECT_EQ(upload(piece_), "error: Can't reach Korvel's service.");
  }
  EXPECT_EQ(command_answer("auth_sign_out"), "null");
  // The missing sign-in is reported before any request is made, as the check below confirms.
  EXPECT_EQ(upload(piece_), "error: Sign in to Korvel first.");
  EXPECT_TRUE(fake_.requests_to("/call-transcript").empty());
}

}  // namespace
}  // namespace korvel
