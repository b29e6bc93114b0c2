// Test-only hooks of the pass.  Only service/buf_pass.cpp, which defines
// them, includes this header; nothing else the service is made of does.
#pragma once

#include <cstdint>

// Ends every pass after it has looked at `records` records, as if its time
// were up (0: by time only, as the service runs).  Lets a test stop a pass
// at an exact record and act as a writer before the next one.
void Buf_TestSetRecordsPerPass(uint32_t records);

// Gives every pass `ms` milliseconds instead of BUF_PASS_BUDGET_MS (0: back
// to that).  Lets a test see a long file worked through in passes ended by
// time whatever the disk's speed.
void Buf_TestSetPassBudget(uint32_t ms);
