#pragma once
// JSON from outside the launcher (launcher.cfg, the manifest, the page's login message).

#include <rapidjson/document.h>

#include <string>

namespace veltrano {

// Parses text into doc without recursion, so no nesting depth can exhaust the stack. False when the
// text is not one JSON value. A number beyond the range of a double (1e400) reads as null, so that
// it counts as absent like any other value of the wrong type instead of losing the whole text.
bool parseJson(const std::string& text, rapidjson::Document* doc);

}  // namespace veltrano
