// The service process: what service/main.cpp runs.
#pragma once

// The service process: single instance, start and stop events, the poll
// loop.  Returns 0 when it stopped because it was asked to, or because
// another instance runs; 1 when it could not start (its named objects) or
// stopped because a pass failed on the buffer file (reported).
int Svc_Main();
