// The browsers' side of a signature: whether each profile of each installed browser has the
// Tessora extension, installed and enabled, and what a sandboxed (Snap, Flatpak) browser can do.
// It only reads: the Chromium family's per-profile Preferences, Firefox's per-profile
// extensions.json.
#pragma once

#include <string>
#include <vector>

#include "tools/register/Registration.h"

namespace tessora::doctor {

struct ProfileFinding {
    enum class Kind { kOk, kProblem, kNote } kind;
    std::string text;
    std::string fix = std::string();  // the one step that mends a problem
};

// `environment.root` prefixes the system-wide files looked at (a test's tree).
std::vector<ProfileFinding> CheckBrowserProfiles(const registration::Environment& environment);

}  // namespace tessora::doctor
