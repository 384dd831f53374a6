// Every test of this program starts without a session bus (so the secret
// store falls back to its file unless a test starts its own keyring) and
// with a service address that refuses connections, so that nothing a test
// forgets to point at its fake ever leaves this machine.
#include <cstdlib>

namespace {

struct ServiceTestEnvironment {
  ServiceTestEnvironment() {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("DISPLAY");
    ::setenv("KORVEL_API_URL", "http://127.0.0.1:9", 1);
  }
};
const ServiceTestEnvironment environment;

}  // namespace
