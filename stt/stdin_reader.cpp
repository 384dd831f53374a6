#include "stt/stdin_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "stt/sample_assembler.h"

namespace korvel::stt {
namespace {

// One read of up to `buffer.size()` bytes: the count, 0 at the end of input,
// or -1 with errno set. Retries interruptions and waits on a non-blocking fd.
ssize_t read_some(int fd, std::span<std::uint8_t> buffer) {
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, -1);  // any outcome: the next read tells what happened
  }
}

}  // namespace

void read_audio(int fd, ChunkQueue& queue) {
  SampleAssembler assembler;
  std::uint8_t buffer[kReadBytes];
  for (;;) {
    ssize_t n = read_some(fd, buffer);
    if (n == 0) {
      queue.close(std::nullopt);
      return;
    }
    if (n < 0) {
      queue.close(Error{"standard input: " + std::string(std::strerror(errno))});
      return;
    }
    Samples samples;
    assembler.push(std::span(buffer, static_cast<std::size_t>(n)), samples);
    if (!samples.empty()) queue.push(std::move(samples));
  }
}

}  // namespace korvel::stt
