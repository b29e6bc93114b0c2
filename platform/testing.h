// Test-only hooks of the platform layer: a fixed clock and fault injection.
// Only the platform layer itself includes this header (it defines the hooks
// and its calls consult them); no module above it does.  The one part of it
// that a shipped process honours is BRAKMOR_FAULTS and BRAKMOR_FIXED_TIME in its
// environment (docs/SECURITY.md says what that can and cannot do).
#pragma once

#include <cstdint>

#include "platform/win.h"

// ---- Clock ----------------------------------------------------------------

// Fixes the time GetLocalTime reports (null: the real clock again).  A process
// started with BRAKMOR_FIXED_TIME=YYYYMMDDHHMMSS starts with that time fixed.
void Plat_SetFixedTime(const SYSTEMTIME* time);

// ---- Fault injection -------------------------------------------------------

enum PlatOp { PLAT_READ, PLAT_WRITE, PLAT_OPEN, PLAT_DELETE, PLAT_MOVE, PLAT_OP_COUNT };

// Arms a fault: counting from now, the nth call of `op` (1 = the next) whose
// path contains `pathPart` (null or "" = any path) fails with `error`, and so
// do the `times` - 1 calls after it (times 0: every call from the nth on).
// A process started with BRAKMOR_FAULTS set arms the faults it lists, comma
// separated, each "Op[@pathpart]:nth:error[:times]" with Op one of ReadFile,
// WriteFile, CreateFileA, DeleteFileA, MoveFileA.  A delete through a handle
// (SetFileInformationByHandle, also accepted as the name) counts as
// DeleteFileA.
void Plat_InjectFault(PlatOp op, uint32_t nth, DWORD error, uint32_t times, const char* pathPart);
void Plat_ClearFaults();
// Parses a BRAKMOR_FAULTS text and arms it; false when the text is malformed.
bool Plat_ArmFaults(const char* text);

// ---- Named objects ------------------------------------------------------------

// Puts the installed service's namespace place (normally /run/brakmor)
// elsewhere, for this process.
void Plat_SetPackageNamespaceForTest(const char* path);
