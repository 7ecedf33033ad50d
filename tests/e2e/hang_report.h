// Where a test stands when it has run for too long: what each of its threads
// and each process it started waits in, written to standard error before
// ctest's time-out ends it without a word.
#pragma once

#include <chrono>
#include <string>

// From now on, unless disarmed within `after`, the report is written once,
// headed by `what` (the test's name). Arming again moves the deadline.
void arm_hang_report(const std::string &what, std::chrono::seconds after);
void disarm_hang_report();
