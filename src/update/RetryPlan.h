#pragma once
// What an update does after a failed attempt: ask the same server again after a pause, move to the
// fallback server, or give up. Pure decisions, so that the whole policy reads (and tests) as a table.

#include <cstdint>

#include "net/Backoff.h"
#include "net/Outcome.h"

namespace veltrano {

// Attempts allowed on each server of a phase.
struct ServerPolicy {
    uint32_t primaryAttempts;
    uint32_t fallbackAttempts;
};
inline constexpr ServerPolicy kManifestPolicy{3, 2};
inline constexpr ServerPolicy kArchivePolicy{3, 3};

struct AttemptState {
    bool onFallback = false;
    bool hasFallback = true;
    uint32_t attempts = 0;  // made on the current server, the failed one included
    uint32_t total = 0;     // made in the whole phase, on either server
};

enum class NextStep { SameServer, Fallback, GiveUp };

struct RetryDecision {
    NextStep step = NextStep::GiveUp;
    double pause = 0;  // seconds before the next attempt, before jitter
};

RetryDecision decideRetry(const ServerPolicy& policy, const AttemptState& state, FailureKind kind);

const char* stepName(NextStep step);

}  // namespace veltrano
