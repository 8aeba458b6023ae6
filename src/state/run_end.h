#pragma once
// What every layer shares: the run's one record and the way a run ends.
// This file: the one way to end a run from anywhere.

// Ends the run from anywhere: only main catches it, after the terminal has
// been restored and temporary files removed by their owners' destructors.
struct RunEnd {
  int status;
};

[[noreturn]] inline void EndRun(int status) { throw RunEnd{status}; }
