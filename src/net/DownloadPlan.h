#pragma once
// What a download plans before it fetches anything: the byte ranges of a file, and the text record of
// that plan kept beside the file ("NAME.plan"), which says how much of each range is on disk. Pure
// text and arithmetic; DownloadFile does the files.

#include <cstdint>
#include <string>
#include <vector>

namespace veltrano {

struct RangeSpan {
    uint64_t first = 0;
    uint64_t last = 0;  // inclusive
    uint64_t length() const { return last - first + 1; }
};

// count ranges of equal length (the last may be shorter) covering total bytes; a count of 0 counts as
// 1, ranges that would start past the end are left out, and a file of 0 bytes has none.
std::vector<RangeSpan> planRanges(uint64_t total, unsigned count);

// The record of one plan: format version 1, one line each for the archive's name, size and digest, the
// range count, then one line per range with a fixed-width count of the bytes on disk from its first
// byte, so that a count is rewritten in place.
class PlanRecord {
public:
    PlanRecord(const std::string& name, uint64_t total, const std::string& md5,
               const std::vector<RangeSpan>& ranges);

    // The record with every count 0.
    const std::string& text() const { return text_; }
    // Where range r's count sits in the record, and what is written there.
    size_t slotOffset(size_t r) const { return slots_[r]; }
    static std::string slotText(uint64_t count);

    // The counts of a record read from disk when it describes this same plan (every byte but the
    // counts equal, each count a number no larger than its range); false otherwise.
    bool countsOf(const std::string& onDisk, std::vector<uint64_t>* counts) const;

    // The counts of any record of this format, in range order; empty for something else.
    static std::vector<uint64_t> anyCounts(const std::string& text);

private:
    std::string text_;
    std::vector<size_t> slots_;
    std::vector<uint64_t> lengths_;
};

}  // namespace veltrano
