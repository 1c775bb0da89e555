/*
 * Maps FetchInputs to a FetchPlan with no side effects.
 */
#include "update/FetchPlan.h"

namespace veltrano {

FetchPlan planFetch(const FetchInputs& in) {
    FetchPlan plan;
    if (in.firstAttempt && in.keptComplete && in.hasDigest) {
        plan.kind = FetchKind::CheckKept;
        plan.bytesToFetch = 0;
        return plan;
    }
    // Recorded bytes are capped at the size: 150 recorded of 100 gives Resume with 0 bytes to
    // fetch.
    const uint64_t have = in.recordedBytes < in.size ? in.recordedBytes : in.size;
    plan.kind = have > 0 ? FetchKind::Resume : FetchKind::Full;
    plan.bytesToFetch = in.size - have;
    plan.extractEarly = plan.kind == FetchKind::Full && in.firstAttempt && !in.onFallback;
    return plan;
}

}  // namespace veltrano
