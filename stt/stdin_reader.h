// The reader thread's body.
#pragma once

#include "stt/chunk_queue.h"

namespace korvel::stt {

// The most bytes one read asks for: 20 ms of audio, so that speech reaches the
// decoder with little delay.
inline constexpr int kReadBytes = 640;

// Reads raw 16 kHz 16-bit little-endian mono audio from `fd` until the end of
// input, pushes every whole sample to `queue` in order (an odd byte waits for
// the next read; one left at the end is dropped), then closes the queue, with
// "standard input: ..." when a read failed. Blocks; `fd` stays open.
void read_audio(int fd, ChunkQueue& queue);

}  // namespace korvel::stt
