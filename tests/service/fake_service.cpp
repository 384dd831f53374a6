/*
 * Runs a small HTTP server on loopback, with one thread accepting connections and one more thread
 * for each connection. A connection's request is parsed, recorded, announced to waiters and then
 * answered from a handler or a queue of scripted answers, after which the socket is closed. The
 * recorded requests, the scripts, the connection threads and the stop flag are shared under mu_,
 * while changed_ signals both new requests and shutdown. Script a path before the client calls it,
 * or the client gets a 404.
 */
#include "service/fake_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace korvel::testing {

// The value is returned as sent, without percent-decoding. Including the "=" in the comparison
// keeps "a" from matching "ab=1". For "/x?a=1&b=2", query("b") skips the piece "a=1", moves at to
// 4 and returns "2"; the first match wins.
std::string Recorded::query(const std::string& name) const {
  const auto q = target.find('?');
  if (q == std::string::npos) return "";
  std::string rest = target.substr(q + 1);
  size_t at = 0;
  while (at <= rest.size()) {
    const auto amp = rest.find('&', at);
    const std::string piece = rest.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    if (piece.starts_with(name + "=")) return piece.substr(name.size() + 1);
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return "";
}

std::string tokens_body(const std::string& access, const std::string& refresh, long long expires_in,
                        const std::string& email, const std::string& id) {
  Json j = Json::object();
  j["accessToken"] = access;
  j["refreshToken"] = refresh;
  j["expiresIn"] = expires_in;
  j["user"] = Json{{"id", id}, {"email", email}};
  return dump_json(j);
}

FakeService::FakeService() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one and getsockname reads it back. Several
  // fakes can thus run at once.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("fake service: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listener as soon as it runs.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters: the flag ends the accept loop and cuts short scripted delays, and joining the
// acceptor first guarantees that no connection thread is added after the swap. The threads are
// joined without mu_, since they need it to finish.
FakeService::~FakeService() {
  {
    std::lock_guard<std::mutex> l(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard<std::mutex> l(mu_);
    connections.swap(connections_);
  }
  for (auto& t : connections) t.join();
  ::close(listener_);
}

std::string FakeService::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeService::answer(const std::string& path, Scripted scripted) {
  std::lock_guard<std::mutex> l(mu_);
  answers_[path].push_back(std::move(scripted));
}

void FakeService::handle(const std::string& path, std::function<Scripted(const Recorded&)> handler) {
  std::lock_guard<std::mutex> l(mu_);
  handlers_[path] = std::move(handler);
}

std::vector<Recorded> FakeService::requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

std::vector<Recorded> FakeService::requests_to(const std::string& path) const {
  // requests() returns a copy, so the filtering runs without the lock.
  std::vector<Recorded> out;
  for (auto& r : requests()) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

// Counts from the whole record on each wake-up, so requests that arrived before the call count
// too. Returns false if the count is not reached in time.
bool FakeService::wait_for(const std::string& path, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> l(mu_);
  return changed_.wait_for(l, timeout, [&] {
    size_t seen = 0;
    for (const auto& r : requests_) seen += r.path == path ? 1 : 0;
    return seen >= count;
  });
}

void FakeService::accept_loop() {
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu_);
      if (stopping_) return;
    }
    pollfd p{listener_, POLLIN, 0};
    // The notification at shutdown does not wake poll, so the 50 ms limit is what lets the loop
    // see stopping_ soon.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> l(mu_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

namespace {

// Reads until the end of the headers and then the body of content-length.
bool read_request(int fd, Recorded* out) {
  std::string data;
  char buffer[4096];
  size_t header_end = std::string::npos;
  size_t wanted = 0;
  for (;;) {
    if (header_end == std::string::npos) {
      header_end = data.find("\r\n\r\n");
      if (header_end != std::string::npos) {
        std::string head = data.substr(0, header_end);
        size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        // For "GET /me?x=1 HTTP/1.1" the spaces are at 3 and 11, so the target is the 7 characters
        // "/me?x=1" and the path is "/me".
        auto sp1 = first.find(' ');
        auto sp2 = first.find(' ', sp1 + 1);
        out->method = first.substr(0, sp1);
        out->target = first.substr(sp1 + 1, sp2 - sp1 - 1);
        out->path = out->target.substr(0, out->target.find('?'));
        size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
        while (at < head.size()) {
          auto end = head.find("\r\n", at);
          if (end == std::string::npos) end = head.size();
          std::string line = head.substr(at, end - at);
          auto colon = line.find(':');
          if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            // Header names are case-insensitive in HTTP; lowering them lets tests look up
            // "authorization" however the client wrote it.
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::string value = line.substr(colon + 1);
            // Strips leading spaces only; a value of nothing but spaces becomes empty. A repeated
            // header keeps its last value.
            value.erase(0, value.find_first_not_of(' '));
            out->headers[name] = value;
          }
          at = end + 2;
        }
        if (out->headers.contains("content-length")) wanted = std::stoul(out->headers["content-length"]);
      }
    }
    // The 4 is the blank line's "\r\n\r\n". Without a content-length, wanted is 0 and the request
    // is complete once its headers are.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + wanted) {
      out->body = data.substr(header_end + 4, wanted);
      return true;
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // The peer closed or the read failed before the request was complete: it is neither recorded
    // nor answered.
    if (n <= 0) return false;
    data.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace

// The handler is copied out and called after the lock is released, so it may itself call
// requests() or answer(), which take mu_.
Scripted FakeService::answer_for(const Recorded& request) {
  std::function<Scripted(const Recorded&)> handler;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (auto h = handlers_.find(request.path); h != handlers_.end()) {
      handler = h->second;
    } else if (auto a = answers_.find(request.path); a != answers_.end() && !a->second.empty()) {
      Scripted next = a->second.front();
      // The last answer stays in the queue to be repeated: with 400 and 204 queued, the calls get
      // 400, 204, 204 and so on.
      if (a->second.size() > 1) a->second.erase(a->second.begin());
      return next;
    } else {
      return Scripted{404, "", {}, {}};
    }
  }
  return handler(request);
}

void FakeService::serve(int fd) {
  Recorded request;
  if (read_request(fd, &request)) {
    {
      std::lock_guard<std::mutex> l(mu_);
      // Recorded before answering, so a client that has its answer can already find its request in
      // the record.
      requests_.push_back(request);
    }
    changed_.notify_all();
    Scripted scripted = answer_for(request);
    {
      std::unique_lock<std::mutex> l(mu_);
      // Waiting releases mu_, so a delayed answer does not hold up other connections.
      changed_.wait_for(l, scripted.delay, [this] { return stopping_; });
    }
    // The reason phrase is always "Scripted", so wording such as "Service Unavailable" in a
    // client's message cannot come from here.
    std::string out = "HTTP/1.1 " + std::to_string(scripted.status) +
                      " Scripted\r\ncontent-length: " + std::to_string(scripted.body.size()) +
                      "\r\nconnection: close\r\n";
    for (const auto& [name, value] : scripted.headers) out += name + ": " + value + "\r\n";
    out += "\r\n" + scripted.body;
    size_t done = 0;
    while (done < out.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE would end the
      // test program. A send may take only part of the data, hence the loop.
      ssize_t n = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;  // the client gave up (a time-out test): nothing to answer
      done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
}

}  // namespace korvel::testing
