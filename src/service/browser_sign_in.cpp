/*
 * Signs a user in through the web browser and stores the resulting tokens. It listens on a
 * loopback port, opens a service link that carries the port, a hashed verifier and a random state,
 * and polls its connections until a request line brings that state back. The code in that line is
 * then exchanged, together with the verifier itself, for tokens that go to the keeper. The
 * listener must exist before the link is opened, because its port is part of the link. Cancelling
 * works through one process-wide counter that the polling loop compares with its value at the
 * start.
 */
#include "service/browser_sign_in.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/json.h"
#include "base/file.h"

namespace korvel {
namespace {

constexpr std::size_t kMaxWaitingConnections = 16;  // the oldest is dropped past this

// Raised by each cancel; a sign-in ends when it differs from its value at
// the sign-in's start.
std::atomic<std::uint64_t> cancels{0};

constexpr std::string_view kNotTheSignIn = "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  // -1 stands for owning nothing, and the destructor leaves it alone.
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // The old descriptor passes to the source and is closed when that is destroyed. Erasing from a
    // vector relies on this: the erased descriptor is swapped along to the last element, which the
    // vector then destroys.
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string system_error(int errnum) { return std::strerror(errnum); }

// Failures are returned as the system's error text. That text is made from errno before the
// destructor of fd calls close, which could overwrite it.
Result<Fd> listen_loopback(int* port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return fail(system_error(errno));
  int yes = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);  // a failure only delays a rebind
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
  addr.sin_port = 0;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(system_error(errno));
  if (::listen(fd.get(), 128) != 0) return fail(system_error(errno));
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return fail(system_error(errno));
  *port = ntohs(addr.sin_port);
  return fd;
}

// An accepted connection whose request line is not complete yet; received gathers its bytes over
// several turns of the loop.
struct Waiting {
  Fd fd;
  std::string received;
};

// What the wait for the browser ended with.
struct Arrival {
  // Kept open past the wait, so that the browser can be told how the exchange went.
  Fd connection;
  std::string line;  // the request line, its line feed included
};

void write_answer(const Fd& connection, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // The socket does not block, so a send may take only part of the bytes. MSG_NOSIGNAL turns a
    // write to a closed peer into an error instead of a SIGPIPE, which by default would end the
    // process.
    ssize_t n = ::send(connection.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full send buffer gets up to a second to drain. If it does not, n is still negative and
      // the answer is given up below.
      pollfd p{connection.get(), POLLOUT, 0};
      if (::poll(&p, 1, 1000) > 0) continue;
    }
    if (n <= 0) return;  // the browser went away: nobody is left to tell
    done += static_cast<size_t>(n);
  }
}

void answer_browser(const Fd& connection, std::string_view result) {
  write_answer(connection, sign_in_redirect(result));
}

// A complete request line that is not this sign-in's callback: told so, and
// closed when the value goes.
void turn_away(const Fd& connection, const std::string& line) {
  // A line with some other state gets a redirect that says so; one without a state, such as GET
  // /favicon.ico, gets the 404.
  const auto state = is_valid_utf8(line) ? SignInCallback(line).param("state") : std::nullopt;
  if (state)
    answer_browser(connection, "mismatch");
  else
    write_answer(connection, kNotTheSignIn);
}

// Serves connections until one brings a complete request line (up to
// `max_line` bytes) with `state`, the deadline passes, the browser could not
// be opened or the sign-in is cancelled.
Result<Arrival> wait_for_callback(const Fd& listener, std::chrono::steady_clock::time_point deadline,
                                  const std::string& state, std::uint64_t cancels_at_start,
                                  const BrowserSignInOptions& options) {
  std::vector<Waiting> waiting;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return fail(std::string(kSignInTimedOut));
    if (cancels.load() != cancels_at_start) return fail(std::string(kSignInCancelled));
    if (options.browser_failed && options.browser_failed()) return fail(std::string(kSignInNoBrowser));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // Entry 0 is the listener and entry i belongs to waiting[i - 1]; the loop below depends on
    // this pairing.
    std::vector<pollfd> fds{{listener.get(), POLLIN, 0}};
    for (const auto& w : waiting) fds.push_back({w.fd.get(), POLLIN, 0});
    // The sleep is capped by options.poll because neither a cancel nor a failed browser wakes
    // poll. The added millisecond makes up for the truncated duration: 0.4 ms left would give a
    // timeout of 0 and a busy loop.
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min(left, options.poll).count()) + 1);
    if (ready < 0 && errno != EINTR) return fail(system_error(errno));
    if (ready <= 0) continue;
    // Runs backwards so that erasing waiting[i - 1] shifts only entries already handled, and the
    // lower ones still match their fds.
    for (size_t i = fds.size() - 1; i >= 1; --i) {
      if (fds[i].revents == 0) continue;
      Waiting& w = waiting[i - 1];
      char buffer[1024];
      ssize_t n = ::recv(w.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n > 0) w.received.append(buffer, static_cast<size_t>(n));
      const auto feed = w.received.find('\n');
      // The line with its line feed may fill max_request_line exactly: with a limit of 8, a feed
      // at index 7 passes and one at 8 does not. Whatever follows the first line is cut off.
      if (feed != std::string::npos && feed < options.max_request_line) {
        w.received.resize(feed + 1);
        if (is_valid_utf8(w.received) && SignInCallback(w.received).param("state") == state) {
          return Arrival{std::move(w.fd), std::move(w.received)};
        }
        // A foreign or stale request does not end the sign-in: it is answered, its connection is
        // closed by the erase, and the wait goes on.
        turn_away(w.fd, w.received);
        waiting.erase(waiting.begin() + static_cast<long>(i - 1));
        continue;
      }
      // closed or failed without a line, or a line too long to be a callback: not the browser
      if (n <= 0 || w.received.size() >= options.max_request_line)
        waiting.erase(waiting.begin() + static_cast<long>(i - 1));
    }
    if (fds[0].revents != 0) {
      // Accepting comes after the walk, since a new connection has no entry in fds this turn. The
      // errors let through below mean that no connection was ready or that the client had already
      // gone; others end the sign-in.
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        if (waiting.size() >= kMaxWaitingConnections) waiting.erase(waiting.begin());
        waiting.push_back({Fd(fd), {}});
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        return fail(system_error(errno));
      }
    }
  }
}

// Strips quotes as well as blanks, so the machine-info value "Work laptop" loses its quotation
// marks. Text of nothing else gives an empty string.
std::string trim(std::string text) {
  const auto first = text.find_first_not_of(" \t\r\n\"'");
  const auto last = text.find_last_not_of(" \t\r\n\"'");
  return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

}  // namespace

// Takes the second word of the line and keeps what follows its first question mark: GET
// /x?code=ab&state=cd HTTP/1.1 leaves code=ab&state=cd. Without a question mark the query stays
// empty and param finds nothing.
SignInCallback::SignInCallback(std::string_view line) {
  auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  auto word_start = std::find_if_not(line.begin(), line.end(), is_space);
  auto word_end = std::find_if(word_start, line.end(), is_space);
  auto target_start = std::find_if_not(word_end, line.end(), is_space);
  auto target_end = std::find_if(target_start, line.end(), is_space);
  const std::string_view target(target_start, target_end);
  const auto question = target.find('?');
  if (question != std::string_view::npos) query_ = std::string(target.substr(question + 1));
}

std::optional<std::string> SignInCallback::param(std::string_view name) const {
  std::string_view rest = query_;
  for (;;) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const auto eq = piece.find('=');
    // Names must match whole and the first match wins. A piece without an equals sign is skipped,
    // while state= gives an empty string rather than none.
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) return std::string(piece.substr(eq + 1));
    if (amp == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(amp + 1);
  }
}

// The PKCE S256 form: the SHA-256 digest in unpadded base64url. The 32 bytes encode to 44
// characters, the last a padding sign, so 43 remain.
std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  unsigned char encoded[64];
  const int n = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  std::string out(reinterpret_cast<char*>(encoded), static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Plus and slash have meanings of their own in a URL, and the challenge goes into the link
  // without escaping.
  std::replace(out.begin(), out.end(), '+', '-');
  std::replace(out.begin(), out.end(), '/', '_');
  return out;
}

Result<std::string> random_uuid_hex() {
  unsigned char bytes[16];
  // the verifier and state must be unguessable: without randomness there is no safe sign-in
  if (RAND_bytes(bytes, sizeof bytes) != 1) return fail("no system randomness for the sign-in");
  // Sets the version and variant bits of a version 4 UUID: 0xA7 in byte 6 becomes 0x47, and 0xFF
  // in byte 8 becomes 0xBF. The other 122 bits stay random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// A counter needs no reset: sign-ins now waiting see a changed value at their next turn, and later
// ones start from the new value.
void cancel_browser_sign_ins() { cancels.fetch_add(1); }

std::string sign_in_redirect(std::string_view result) {
  return "HTTP/1.1 302 Found\r\nlocation: " + service_base_url() + "/signed-in?result=" + std::string(result) +
         "\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
}

std::string computer_name() {
  if (auto info = read_file("/etc/machine-info")) {
    std::string_view rest = *info;
    while (!rest.empty()) {
      const std::string_view line = rest.substr(0, rest.find('\n'));
      // The line feed goes too; min covers a last line that has none, where removing one more
      // character would run past the end.
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
      std::string name = trim(std::string(line.substr(16)));
      if (!name.empty() && is_valid_utf8(name)) return name;
    }
  }
  // The zeroed buffer and the size one short keep the name terminated even when it is cut off.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0) {
    std::string name = trim(host);
    if (!name.empty() && is_valid_utf8(name)) return name;
  }
  return "Linux";
}

Result<Account> browser_sign_in(TokenKeeper& keeper, const BrowserSignInOptions& options) {
  const std::uint64_t cancels_at_start = cancels.load();  // a cancel from here on ends this sign-in
  int port = 0;
  auto listener = listen_loopback(&port);
  if (!listener) return std::unexpected(listener.error());
  auto first = random_uuid_hex();
  auto second = random_uuid_hex();
  if (!first || !second) return std::unexpected(first ? second.error() : first.error());
  // Two values of 32 hex digits make 64 characters, within the 43 to 128 that PKCE asks for.
  const std::string verifier = *first + *second;
  const std::string challenge = pkce_challenge(verifier);
  auto state_made = random_uuid_hex();
  if (!state_made) return std::unexpected(state_made.error());
  const std::string state = *state_made;
  const std::string start = service_base_url() + "/auth/google/start?port=" + std::to_string(port) +
                            "&challenge=" + challenge + "&state=" + state;
  if (auto opened = options.open_link(start); !opened) return std::unexpected(opened.error());

  auto arrival =
      wait_for_callback(*listener, std::chrono::steady_clock::now() + options.wait, state, cancels_at_start, options);
  if (!arrival) return std::unexpected(arrival.error());
  // From here on each way out answers the browser first, so that its page is not left loading.
  const Fd& browser = arrival->connection;
  const SignInCallback callback(arrival->line);
  auto code = callback.param("code");
  if (!code) {
    answer_browser(browser, "failed");
    return fail(std::string(kSignInUnfinished));
  }
  Json body = Json::object();
  body["code"] = *code;
  // The link carried only the hash of the verifier, so sending the verifier now shows the service
  // that the exchange comes from whoever began the sign-in.
  body["verifier"] = verifier;
  body["device"] = computer_name();
  auto answer = service_post("/auth/google/exchange", body);
  if (!answer) {
    answer_browser(browser, "failed");
    return std::unexpected(answer.error());
  }
  answer_browser(browser, is_success(answer->status) ? "ok" : "failed");
  if (!is_success(answer->status)) return fail(service_error_text(*answer));
  auto tokens = parse_tokens(*answer);
  if (!tokens) return std::unexpected(tokens.error());
  return keeper.store_tokens(std::move(*tokens), StoreFor::kSignIn);
}

}  // namespace korvel
