/*
 * Splits a file size into byte ranges and builds the plan record text, noting where each range's
 * fixed-width count sits so it can be rewritten in place. countsOf accepts a record read from disk
 * only when it matches the expected text once its count slots are zeroed. anyCounts reads counts
 * from any record line by line.
 */
#include "net/DownloadPlan.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

namespace veltrano {

namespace {

// Width of each count slot; 20 digits hold any uint64_t.
constexpr size_t kSlotDigits = 20;

}  // namespace

std::vector<RangeSpan> planRanges(uint64_t total, unsigned count) {
    std::vector<RangeSpan> ranges;
    const uint64_t n = count == 0 ? 1 : count;
    // Ceiling division: total 10, count 3 gives chunk 4 and ranges 0-3, 4-7, 8-9.
    const uint64_t chunk = total / n + (total % n != 0 ? 1 : 0);
    for (uint64_t i = 0; i < n && chunk > 0; ++i) {
        const uint64_t start = i * chunk;
        // Total 5, count 4 gives chunk 2; the fourth start, 6, is past the end, so only three
        // ranges result.
        if (start >= total) break;
        ranges.push_back({start, std::min(start + chunk - 1, total - 1)});
    }
    return ranges;
}

std::string PlanRecord::slotText(uint64_t count) {
    char text[kSlotDigits + 1];
    std::snprintf(text, sizeof text, "%020" PRIu64, count);
    return std::string(text, kSlotDigits);
}

PlanRecord::PlanRecord(const std::string& name, uint64_t total, const std::string& md5,
                       const std::vector<RangeSpan>& ranges) {
    std::string digest = md5;
    for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    text_ = "veltrano download plan 1\nname " + name + "\nsize " + std::to_string(total) + "\nmd5 " +
            (digest.empty() ? "-" : digest) + "\nranges " + std::to_string(ranges.size()) + "\n";
    for (size_t i = 0; i < ranges.size(); ++i) {
        text_ += std::to_string(i) + " " + std::to_string(ranges[i].first) + "-" +
                 std::to_string(ranges[i].last) + " have ";
        // Taken before the digits are appended, so the offset points at the slot's first digit.
        slots_.push_back(text_.size());
        lengths_.push_back(ranges[i].length());
        text_ += slotText(0) + "\n";
    }
}

bool PlanRecord::countsOf(const std::string& onDisk, std::vector<uint64_t>* counts) const {
    if (onDisk.size() != text_.size()) return false;
    std::string text = onDisk;
    std::vector<uint64_t> found(slots_.size(), 0);
    for (size_t r = 0; r < slots_.size(); ++r) {
        const std::string digits = text.substr(slots_[r], kSlotDigits);
        if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
        found[r] = std::strtoull(digits.c_str(), nullptr, 10);
        // A count above its range's length rejects the record.
        if (found[r] > lengths_[r]) return false;
        // Zeroing each slot makes the whole text comparable with text_, whose slots all hold 0.
        text.replace(slots_[r], kSlotDigits, std::string(kSlotDigits, '0'));
    }
    if (text != text_) return false;
    *counts = std::move(found);
    return true;
}

std::vector<uint64_t> PlanRecord::anyCounts(const std::string& text) {
    std::vector<uint64_t> counts;
    size_t at = 0;
    while (at < text.size()) {
        const size_t nl = text.find('\n', at);
        const std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        unsigned long long count = 0;
        // Header lines do not match this pattern, so only range lines add a count.
        if (std::sscanf(line.c_str(), "%*u %*u-%*u have %llu", &count) == 1) counts.push_back(count);
        at = nl == std::string::npos ? text.size() : nl + 1;
    }
    return counts;
}

}  // namespace veltrano
