// korvel: chooses its run mode from the first argument and hands the whole run
// to it. The entry itself opens no store and writes no log line.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mcp/entry.h"
#include "platform/onnx_runner.h"
#include "shell/app.h"

int main(int argc, char** argv) {
  korvel::switch_off_runtime_telemetry();  // before any thread starts
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) korvel::run_app();
  if (args[0] == "mcp") {
    korvel::mcp_serve();
    return 0;
  }
  if (args[0] == "tool") {
    int status = korvel::tool_cli(std::vector<std::string>(args.begin() + 1, args.end()));
    std::fflush(stdout);
    std::exit(status);
  }
  korvel::run_app();
}
