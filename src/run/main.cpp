// The run, on top: the command line, the run's sequence over the quote files, its end.
// This file: the entry point.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "host/console.h"
#include "run/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> params(argv + 1, argv + argc);
  ConsoleSession session;
  try {
    return RunKorvane(params);
  } catch (const std::exception& e) {
    SetTextColour(kLightGray);
    WriteLine(std::string("Fatal error: ") + e.what());
    return 1;
  }
}
