// Where a test stands when it has run for too long: what each of its threads
// and each process it started waits in, written to standard error before
// ctest's time-out ends it without a word.
#pragma once

#include <chrono>
#include <string>

using HangClock = std::chrono::steady_clock;

// From now on, unless disarmed before `deadline`, the report is written
// once, headed by `what` (the test's name). Arming again moves the deadline.
void arm_hang_report(const std::string &what, HangClock::time_point deadline);
void disarm_hang_report();
// When this process started (before any exec that kept it), on that clock.
HangClock::time_point process_started();
