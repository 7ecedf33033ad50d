// Standard output: a writer thread of the program's own writes every line,
// in the order the lines were queued, so that no other thread ever waits on
// a standard output nobody reads.
#pragma once

#include "../tone/handover.h"

#include <cstddef>
#include <cstdint>

// Makes the queue, of `bytes` bytes, and starts the writer. False when
// either cannot be had.
bool start_output(size_t bytes);

// Any thread but the real-time one: queues text for standard output, whole
// lines. A text that finds no room is dropped and counted.
void output_text(const char *text, size_t size);
void output_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// GUI thread: queues the lines of one report. Reports stop short of the
// last sixteenth of the queue, kept for the other lines; one that finds no
// room is dropped and counted.
void output_report(const Report &report);
// GUI thread: reports dropped before they reached the queue.
void output_dropped_reports(uint32_t count);

// Main thread, at an ending: returns once every line queued before the call
// has been written (or thrown away, when standard output is closed). Waits
// as long as that takes, the safety exit bounding it, or at most
// `within_ms` (false when the lines were not all written by then).
bool finish_output(int within_ms = -1);
