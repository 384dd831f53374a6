// The final lines a call's speech programs made on this computer, kept for
// the call's end. The service stores the lines it sends back; a line it never
// sent back (the link was down, or the program printed it after the link said
// goodbye) would otherwise be lost, so once the call has ended and every
// program's reader is done, each kept line is stored as the segment row of a
// line made here: its device id, side, text, startMs and endMs, no name. A
// row the service's echo already wrote (same id) is left as it is, so no line
// is stored twice.
#pragma once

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

  // A reader begins: nothing is stored until it has ended.
  void reader_started();
  // A final line the reader read.
  void add(DeviceLine line);
  // The reader is done (its program's output ended).
  void reader_ended();
  // The call end has said goodbye: the service sends nothing back any more.
  void call_ended();

 private:
  // Stores what is pending once the call has ended and no reader runs; a
  // failure goes to the launch log ("transcript lines made here were not
  // saved: ..."). Takes the store lock, never with mu_ held.
  void store_when_done(std::unique_lock<std::mutex> lock);

  const std::string session_id_;
  const StoreAccess store_access_;
  std::mutex mu_;  // guards everything below
  std::vector<DeviceLine> pending_;
  int readers_ = 0;
  bool ended_ = false;
};

}  // namespace korvel
