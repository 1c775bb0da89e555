/*
 * Stateless text and data conversions: Base64 into a caller buffer or a string, UTF-8 to UTF-16
 * and back with U+FFFD for anything ill-formed, a byte limit that does not split a UTF-8
 * character, a whole-second clock, and escaping of control bytes. Each function reads only its
 * arguments.
 */
#include "util/Encoding.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace veltrano {

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr char16_t kReplacement = 0xFFFD;

}  // namespace

// Each 3 bytes become 4 characters, and a 1- or 2-byte tail gives 2 or 3 characters padded with
// '=' to 4. Bytes 0x4D 0x61 give groups 19, 22 and 4, written as "TWE=".
size_t base64Encode(const unsigned char* bytes, size_t n, char* out) {
    size_t o = 0;
    size_t i = 0;
    for (; n - i >= 3; i += 3) {
        const unsigned b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
        out[o++] = kBase64Alphabet[b0 >> 2];
        out[o++] = kBase64Alphabet[((b0 << 4) & 0x30) + (b1 >> 4)];
        out[o++] = kBase64Alphabet[((b1 << 2) & 0x3c) + (b2 >> 6)];
        out[o++] = kBase64Alphabet[b2 & 0x3f];
    }
    if (n - i == 1) {
        const unsigned b0 = bytes[i];
        out[o++] = kBase64Alphabet[b0 >> 2];
        out[o++] = kBase64Alphabet[(b0 << 4) & 0x30];
        out[o++] = '=';
        out[o++] = '=';
    } else if (n - i == 2) {
        const unsigned b0 = bytes[i], b1 = bytes[i + 1];
        out[o++] = kBase64Alphabet[b0 >> 2];
        out[o++] = kBase64Alphabet[((b0 << 4) & 0x30) + (b1 >> 4)];
        out[o++] = kBase64Alphabet[(b1 << 2) & 0x3c];
        out[o++] = '=';
    }
    return o;
}

std::string base64Encode(const std::string& bytes) {
    // This is the exact encoded length: 5 bytes give (5 + 2) / 3 * 4 = 8 characters. Empty input
    // skips the call.
    std::string out((bytes.size() + 2) / 3 * 4, '\0');
    if (!out.empty()) {
        const size_t written =
            base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out.data());
        out.resize(written);
    }
    return out;
}

// ---- UTF-8 / UTF-16 ----

std::u16string utf8ToUtf16(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        // Each maximal ill-formed subpart becomes one U+FFFD.
        int need;
        uint32_t cp;
        // lo and hi bound only the first continuation byte. E0 and F0 raise lo to refuse overlong
        // forms, ED and F4 lower hi to refuse surrogates and values above U+10FFFF, and later
        // bytes reset to 80..BF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            cp = c & 0x0F;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;  // no surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            cp = c & 0x07;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < need; ++k, ++j) {
            if (j >= n || s[j] < lo || s[j] > hi) {
                ok = false;
                break;
            }
            cp = (cp << 6) | (s[j] & 0x3F);
            lo = 0x80;
            hi = 0xBF;
        }
        if (!ok) {
            out.push_back(kReplacement);
            // i moves to the byte that failed, not past it, so that byte is decoded afresh: E2 82
            // 41 gives U+FFFD, then 'A'.
            i = j;
            continue;
        }
        // Above the BMP the value splits into a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
        // giving D83D and DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i = j;
    }
    return out;
}

std::string utf16ToUtf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    const size_t n = text.size();
    for (size_t i = 0; i < n; ++i) {
        uint32_t cp = text[i];
        // A high surrogate joins only with an immediately following low one; D83D DE00 gives
        // 0x1F600 and consumes both units.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

size_t utf8CutLength(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    // Back to the lead byte of the character the cut falls into; a sequence is at most four bytes.
    size_t cut = maxBytes;
    // When text[maxBytes] is a continuation byte, up to three steps back find the lead byte, and
    // its index is returned so the split character is dropped whole: 61 62 E2 82 AC cut at 3 gives
    // 2. Four continuation bytes in a row leave maxBytes.
    for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
    return (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80 ? maxBytes : cut;
}

double nowSeconds() {
    using namespace std::chrono;
    // duration_cast truncates, so the fraction of the current second is dropped.
    return static_cast<double>(duration_cast<seconds>(system_clock::now().time_since_epoch()).count());
}

std::string escapeControls(const std::string& text) {
    std::string shown;
    for (unsigned char c : text) {
        // Only C0 controls and DEL are escaped. Bytes 0x80 and above pass unchanged, keeping UTF-8
        // sequences intact, and a newline becomes \x0a.
        if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            shown += hex;
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

}  // namespace veltrano
