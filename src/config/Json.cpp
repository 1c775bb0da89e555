#include "config/Json.h"

#include <cmath>
#include <cstdlib>

namespace veltrano {

namespace {

bool numberByte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Writes null over the number token at offset (a too large number is never shorter than "null").
bool nullNumberAt(std::string* text, size_t offset) {
    size_t end = offset;
    while (end < text->size() && numberByte((*text)[end])) ++end;
    if (end - offset < 4) return false;
    text->replace(offset, end - offset, "null" + std::string(end - offset - 4, ' '));
    return true;
}

// One pass over the text: every number outside strings that no double holds becomes null.
void nullTooLargeNumbers(std::string* text) {
    bool inString = false;
    for (size_t i = 0; i < text->size(); ++i) {
        const char c = (*text)[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            size_t end = i;
            while (end < text->size() && numberByte((*text)[end])) ++end;
            const std::string token = text->substr(i, end - i);
            if (std::isinf(std::strtod(token.c_str(), nullptr))) nullNumberAt(text, i);
            i = end - 1;
        }
    }
}

}  // namespace

bool parseJson(const std::string& text, rapidjson::Document* doc) {
    doc->Parse<rapidjson::kParseIterativeFlag>(text.data(), text.size());
    if (!doc->HasParseError()) return true;
    if (doc->GetParseError() != rapidjson::kParseErrorNumberTooBig) return false;
    // Rare: only the numbers themselves are lost. The reader's own bound is a little tighter than
    // a double's, so a few numbers right at the edge are found by reading again.
    std::string lenient = text;
    nullTooLargeNumbers(&lenient);
    for (int again = 0; again < 8; ++again) {
        doc->Parse<rapidjson::kParseIterativeFlag>(lenient.data(), lenient.size());
        if (!doc->HasParseError()) return true;
        if (doc->GetParseError() != rapidjson::kParseErrorNumberTooBig ||
            !nullNumberAt(&lenient, doc->GetErrorOffset()))
            return false;
    }
    return false;
}

}  // namespace veltrano
