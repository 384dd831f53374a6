#include "stt/line_writer.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace korvel::stt {

WriteOutcome LineWriter::write(const nlohmann::json& object) {
  // Our texts are the decoder's ASCII words, but a stray byte must not throw.
  std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  std::lock_guard lock(mu_);
  if (gone_) return WriteOutcome::reader_gone;
  if (!write_all(line)) gone_ = true;
  return gone_ ? WriteOutcome::reader_gone : WriteOutcome::written;
}

bool LineWriter::write_all(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, -1);  // any outcome: the next write tells what happened
      continue;
    }
    return false;  // EPIPE and every other failure: the line cannot be delivered
  }
  return true;
}

bool LineWriter::reader_gone() {
  std::lock_guard lock(mu_);
  if (gone_) return true;
  // A pipe whose reading end is closed reports POLLERR on its writing end;
  // files and terminals never do.
  pollfd p{fd_, POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLNVAL))) gone_ = true;
  return gone_;
}

void ignore_sigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);  // cannot fail for a valid signal
}

}  // namespace korvel::stt
