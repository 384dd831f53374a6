// The launch log: the application's diagnostic record of start-up, sources,
// indexing, transcription and calls.
#pragma once

#include <string_view>

namespace korvel {

// Appends "t=<unix seconds>  [main|worker] <message>\n" to launch.log in the
// data directory, after writing "korvel: " and the same line to standard
// error. Never fails towards the caller: an unwritable folder leaves the line
// on standard error only (as does log_to_standard_error_only). Safe from any
// thread.
void launch_log(std::string_view message);

// From now on launch_log writes standard error only, never the data
// directory: the read-only command-line modes call it first, since they
// leave the desktop application's files alone. Safe from any thread.
void log_to_standard_error_only();

// Records the calling thread as the desktop application's main thread; lines
// written on it carry the tag "main". Called once, first thing in the desktop
// start-up; the command-line modes never call it.
void record_main_thread();

}  // namespace korvel
