// The end-to-end test harness, all of it: child processes, the private
// server and display, the test's own JACK clients, and the tone checker.
#pragma once

#include "child.h"
#include "display.h"
#include "probes.h"
#include "servers.h"
#include "tone_check.h"
