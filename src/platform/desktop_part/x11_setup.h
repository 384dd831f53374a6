// The one lock around opening connections to the X server in this process.
// Apart from x11_connection.h so that GTK code can take it without Xlib's
// macros.
#pragma once

#include <mutex>

namespace korvel {

// Held while this process opens a connection to the X server, and by whoever
// starts GTK here. Xlib keeps its process-wide lock while it waits for the
// server to accept a new connection; GTK, while it starts, grabs the server
// (the server then serves no other connection) and takes that lock to swap
// error handlers. The two at once wait for each other forever.
std::mutex& x_connection_setup_mutex();

}  // namespace korvel
