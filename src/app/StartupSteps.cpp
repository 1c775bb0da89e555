/*
 * Holds the pure text helpers of start-up: splitString cuts texts, parseDecimalInt64 reads
 * numbers, and parseStartupCommandLine uses both to turn the launcher's command line into
 * StartupOptions token by token. fileParamFromExeName reuses splitString on the file name of the
 * program that started the launcher. None of them touch the launch values or the file system;
 * CVeltranoApp applies their results.
 */
#include "app/StartupSteps.h"

#include <cctype>
#include <limits>

namespace veltrano {

std::vector<std::string> splitString(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    // Without this guard an empty separator would be found at pos every time and the loop would
    // never advance.
    if (separator.empty()) return parts;
    size_t pos = 0;
    // Example with "=": "a==b" gives "a", "", "b", while "a=" gives only "a", since the loop stops
    // once pos reaches the end.
    while (pos < text.size()) {
        const size_t found = text.find(separator, pos);
        if (found == std::string::npos) {
            parts.push_back(text.substr(pos));
            break;
        }
        parts.push_back(text.substr(pos, found - pos));
        pos = found + separator.size();
    }
    return parts;
}

int64_t parseDecimalInt64(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate towards the sign so that the most negative value is reachable.
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const int digit = text[i] - '0';
        if (negative) {
            // The limit is checked before multiplying; for "-9223372036854775808" the last step
            // has value -922337203685477580, equal to (kMin + 8) / 10, so it passes and lands
            // exactly on kMin, while one digit more returns kMin at once.
            if (value < (kMin + digit) / 10) return kMin;
            value = value * 10 - digit;
        } else {
            // (kMax - 8) / 10 truncates to 922337203685477579, so "9223372036854775808" returns
            // kMax at its last digit, ignoring any further digits.
            if (value > (kMax - digit) / 10) return kMax;
            value = value * 10 + digit;
        }
    }
    return value;
}

namespace {

// The value of an option=value token, or nothing when it does not split into exactly two parts.
std::optional<std::string> optionValue(const std::string& token) {
    std::vector<std::string> parts = splitString(token, "=");
    // So "--token=" gives one part and "--token=a=b" three, and both leave the option unset.
    if (parts.size() != 2) return std::nullopt;
    return std::move(parts[1]);
}

bool contains(const std::string& token, const char* option) {
    return token.find(option) != std::string::npos;
}

bool isPlainNumber(const std::string& text) {
    // At most 18 digits and no sign, so parseDecimalInt64 never saturates here and the cap is
    // never negative.
    return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

StartupOptions parseStartupCommandLine(const std::string& commandLine) {
    StartupOptions options;
    // Consecutive blanks produce empty tokens, which match no option.
    for (const std::string& token : splitString(commandLine, " ")) {
        // The same token may feed several tests, in this order.
        if (contains(token, "--noicon")) {
            if (auto value = optionValue(token)) options.userName = *value;
        }
        if (contains(token, "--winid")) {
            if (auto value = optionValue(token)) options.parentWindow = parseDecimalInt64(*value);
        }
        if (contains(token, "--token")) {
            if (auto value = optionValue(token)) options.token = std::move(*value);
        }
        if (contains(token, "--source")) {
            if (auto value = optionValue(token)) options.source = std::move(*value);
        }
        if (contains(token, "--serverid")) {
            if (auto value = optionValue(token)) options.serverid = std::move(*value);
        }
        if (contains(token, "--fcext")) {
            if (auto value = optionValue(token)) options.fcext = std::move(*value);
        }
        if (contains(token, "--noicon")) {
            // The same "--noicon" token has already set the user name above; any value but "1"
            // keeps the shortcut.
            if (auto value = optionValue(token)) options.makeShortcut = *value != "1";
        }
        if (contains(token, "--max-download-speed")) {
            auto value = optionValue(token);
            if (value && isPlainNumber(*value)) options.maxDownloadSpeed = parseDecimalInt64(*value);
        }
    }
    return options;
}

std::string fileParamFromExeName(const std::string& exeName) {
    // Four characters or fewer cannot hold a name beyond a possible four-character extension.
    if (exeName.size() <= 4) return {};
    std::string stem = exeName;
    // Installers elsewhere carry a three-letter extension; ours usually carry none.
    if (stem[stem.size() - 4] == '.') stem.resize(stem.size() - 4);
    const std::vector<std::string> parts = splitString(stem, "_");
    // Later parts are dropped, so "a_b_c" gives "b", and "a__c" gives an empty result.
    if (parts.size() < 2 || parts[1].empty()) return {};
    return parts[1];
}

}  // namespace veltrano
