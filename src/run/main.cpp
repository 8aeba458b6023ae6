// The run, on top: the command line, the run's sequence over the quote files, its end.
// This file: the entry point.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "host/host.h"
#include "run/run.h"

int main(int argc, char** argv) {
  std::vector<std::string> params(argv + 1, argv + argc);
  ConsoleSession session;
  try {
    return RunKorvane(params, ProcessHost());
  } catch (const std::bad_alloc&) {
    // Before the run began, or after it ended: nothing of its journal is open.
    return EndOutOfMemory();
  } catch (const std::exception& e) {
    SetTextColour(kLightGray);
    WriteLine(std::string("Fatal error: ") + e.what());
    return 1;
  }
}
