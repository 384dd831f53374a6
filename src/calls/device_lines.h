// The final lines a call's speech programs made on this computer, kept for
// the call's end. The service stores the lines it sends back; a line it never
// sent back (the link was down, or the program printed it after the link said
// goodbye) would otherwise be lost, so the call end waits for the programs'
// readers (bounded) and stores each kept line as the segment row of a line
// made here: its device id, side, text, startMs and endMs, no name. A row the
// service's echo already wrote (same id) is left as it is, so no line is
// stored twice. Each line stored here goes through the same moment and
// promise check as an echoed line (check_final_segment): a promise made while
// the service was away becomes a task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "local/example.h"  // Speaker
#include "local/store.h"

namespace korvel {

// One final result of a speech program, as its segment message carried it.
struct DeviceLine {
  std::string id;  // "<session>:<side>:device:<n>"
  Speaker speaker = Speaker::kMe;
  std::string text;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// Shared by the call's readers (which add lines), the transcription thread
// (which announces readers) and the call end. Safe from any thread.
class DeviceLines {
 public:
  DeviceLines(std::string session_id, StoreAccess store_access);

  // A reader begins: nothing is stored until it has ended (or the call end
  // stops waiting for it).
  void reader_started();
  // A final line the reader read.
  void add(DeviceLine line);
  // The reader is done (its program's output ended). Once the call has
  // ended, the lines still kept are stored when no reader runs any more.
  void reader_ended();

  // The call end, after its goodbye: waits until every reader has ended or
  // `deadline` has passed, then stores and checks the lines kept so far (on
  // the caller's thread). A reader still running then stores its later lines
  // when it ends. A failure goes to the launch log ("transcript lines made
  // here were not saved: ...").
  void finish(std::chrono::steady_clock::time_point deadline);

  // The same without waiting: the lines kept so far are stored when no
  // reader runs (a start that failed after the link opened).
  void call_ended();

 private:
  // Stores and checks what is pending; takes the store lock, never with mu_
  // held (`lock` is released first).
  void store_pending(std::unique_lock<std::mutex> lock);

  const std::string session_id_;
  const StoreAccess store_access_;
  std::mutex mu_;  // guards everything below
  std::condition_variable readers_done_;
  std::vector<DeviceLine> pending_;
  int readers_ = 0;
  bool ended_ = false;
  bool finishing_ = false;  // a finish() waits for the readers: it stores what they leave
};

}  // namespace korvel
