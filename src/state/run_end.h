#pragma once

// Ends the run from anywhere: only main catches it, after the terminal has
// been restored and temporary files removed by their owners' destructors.
struct RunEnd {
  int status;
};

[[noreturn]] inline void EndRun(int status) { throw RunEnd{status}; }
