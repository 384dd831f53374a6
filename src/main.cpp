// korvel: hands the whole run to the mode its first argument chooses. The
// entry itself opens no store and writes no log line.
#include <string>
#include <vector>

#include "app/modes.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return korvel::run_mode(args);
}
