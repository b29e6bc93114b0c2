// What the layer's calls ask of the test seams (platform/testing.h).
#pragma once

#include <string>

#include "platform/testing.h"

namespace plat {

// True (with the fault's error set for GetLastError) when this call of `op`
// on `path` is to fail.
bool FaultHit(PlatOp op, const std::string& path);
// True when any fault is armed: a caller that must work to learn the path
// (a handle's, on Windows) asks this first.
bool FaultsArmed();
// True, with the time in *out, while the clock is fixed (by
// Plat_SetFixedTime or BRAKMOR_FIXED_TIME).
bool FixedTime(SYSTEMTIME* out);

}  // namespace plat
