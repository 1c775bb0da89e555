#pragma once
// Asking the person at the terminal for a secret.

#include <string>

namespace veltrano {

// Shows prompt on the terminal and reads one line without echoing it. False when there is no
// terminal to ask (input redirected) or reading failed.
bool readPasswordFromTerminal(const std::string& prompt, std::string* out);

}  // namespace veltrano
