// Hands tone tables from the GUI thread to the period callback, and takes
// replaced ones back once the callback can no longer be reading them.
#pragma once

#include "tone_table.h"

#include <cstddef>

// GUI thread: makes a complete table the current one. The one it replaces is
// kept until the period callback has begun a period after the swap. Never
// allocates, so it cannot fail.
void publish_table(ToneTable *table);

// GUI thread: releases the replaced tables that no period can still hold.
void reclaim_tables();

// Teardown, once the period callback has stopped for good: releases the
// current table and every replaced one.
void release_tables();

// GUI thread: how many replaced tables are still waiting to be released.
size_t retired_table_count();

// Real-time thread, once at the start of each period: the table to read for
// the whole period. Never allocates, locks or releases anything.
const ToneTable *begin_period_table();
