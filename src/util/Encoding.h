#pragma once
// Small stateless text and data helpers shared by every module. All text inside the launcher is
// UTF-8 in narrow strings; these are the only places where another encoding is produced or read.

#include <cstddef>
#include <cstdint>
#include <string>

namespace veltrano {

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks). `out` must hold at least
// 4 * ceil(n / 3) characters; it is not terminated. Returns the number of characters written.
size_t base64Encode(const unsigned char* bytes, size_t n, char* out);
// Convenience form used by callers that want a text.
std::string base64Encode(const std::string& bytes);

// Invalid UTF-8 sequences become U+FFFD.
std::u16string utf8ToUtf16(const std::string& text);
// Unpaired surrogates become U+FFFD.
std::string utf16ToUtf8(const std::u16string& text);

// The longest prefix of text of at most maxBytes that does not end inside a UTF-8 sequence.
size_t utf8CutLength(const std::string& text, size_t maxBytes);

// Control characters as \xNN, so that a name from a file or an archive cannot forge lines of a log
// or a report.
std::string escapeControls(const std::string& text);

// Whole seconds since 1970-01-01 UTC, as a double.
double nowSeconds();

}  // namespace veltrano
