// A private session bus with an unlocked throw-away gnome-keyring, for the
// tests that talk to a real Secret Service. Never the user's bus: the bus
// has its own configuration (no service activation) in a temporary folder.
#pragma once

#include <string>

#include "base/process.h"
#include "support/temp_dir.h"

namespace korvel::testing {

class PrivateKeyring {
 public:
  // Starts the bus and the keyring and points DBUS_SESSION_BUS_ADDRESS at
  // the bus for the rest of the process; both end when the object goes, or
  // when this process ends in any way (they watch our pipe).
  PrivateKeyring();
  ~PrivateKeyring();

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // One per test process: GLib keeps its session connection for the
  // process's life, so every keyring test of a process shares this one.
  static PrivateKeyring& shared();

 private:
  TempDir dir_;
  Child script_;
  std::string error_;
};

}  // namespace korvel::testing
