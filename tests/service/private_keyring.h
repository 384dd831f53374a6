// A private session bus with an unlocked throw-away gnome-keyring, for the
// tests that talk to a real Secret Service. Never the user's bus: the bus
// has its own configuration (no service activation) in a temporary folder.
#pragma once

#include <string>

#include "base/process.h"
#include "base/result.h"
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

  // Locks the collection that holds the items (as a desktop that logged in
  // without the keyring password leaves it), and unlocks it again with the
  // keyring's password, without a prompt. Over this process's session bus
  // connection, the one libsecret uses.
  [[nodiscard]] Status lock();
  [[nodiscard]] Status unlock();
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
