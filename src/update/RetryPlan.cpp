/*
 * Maps a failure kind and the attempt counts to the next step: ask the same server again after a
 * backoff pause, switch to the fallback, or give up. Pauses depend only on the phase's total.
 */
#include "update/RetryPlan.h"

namespace veltrano {

RetryDecision decideRetry(const ServerPolicy& policy, const AttemptState& state, FailureKind kind) {
    switch (kind) {
        case FailureKind::None:
        case FailureKind::GiveUp:
            return {NextStep::GiveUp, 0};
        case FailureKind::NextServer:
            // The same answer would come again: a fresh server needs no pause.
            if (!state.onFallback && state.hasFallback) return {NextStep::Fallback, 0};
            return {NextStep::GiveUp, 0};
        case FailureKind::Retry:
            break;
    }
    // The pause grows with every attempt in the phase, so switching to the fallback does not reset
    // it.
    const double pause = backoffSeconds(state.total);
    if (state.onFallback) {
        if (state.attempts < policy.fallbackAttempts) return {NextStep::SameServer, pause};
        return {NextStep::GiveUp, 0};
    }
    if (!state.hasFallback) {
        // Without a fallback, its attempts stay on the primary.
        if (state.attempts < policy.primaryAttempts + policy.fallbackAttempts)
            return {NextStep::SameServer, pause};
        return {NextStep::GiveUp, 0};
    }
    if (state.attempts < policy.primaryAttempts) return {NextStep::SameServer, pause};
    // With kArchivePolicy {3, 3}, the third failure on the primary moves to the fallback, still
    // after a pause.
    return {NextStep::Fallback, pause};
}

const char* stepName(NextStep step) {
    switch (step) {
        case NextStep::SameServer:
            return "same server";
        case NextStep::Fallback:
            return "fallback server";
        case NextStep::GiveUp:
            return "give up";
    }
    return "?";
}

}  // namespace veltrano
