// The Firefox add-on in Firefox's enterprise policy: Firefox installs an add-on named under
// "ExtensionSettings" in its policies file at start, into every profile (Mozilla's policy
// templates, ExtensionSettings). Debian's firefox-esr reads /etc/firefox/policies/policies.json.
//
// The file belongs to the administrator: only our own add-on's entry is added or taken out, any
// other entry is kept as it is, and an entry for our add-on that we did not write is never
// replaced.
#pragma once

#include <string>

namespace tessora::registration {

constexpr char kFirefoxPolicyFile[] = "/etc/firefox/policies/policies.json";
// The add-on the package installs, signed by Mozilla.
constexpr char kPackagedXpi[] = "/usr/share/tessora/tessora.xpi";

enum class PolicyChange {
    kWritten,     // the file now names our add-on / no longer does
    kUnchanged,   // it already did / never did
    kKeptOthers,  // an entry for our add-on that is not ours stays as the administrator wrote it
    kFailed,      // unreadable file or write error; the file is untouched
};

// `root` prefixes the policies file's path (a test's tree); empty for the live system.
PolicyChange AddFirefoxPolicy(const std::string& root, std::string* message);
// Removes our entry; a file left with no policy at all is removed, with the folders we made.
PolicyChange RemoveFirefoxPolicy(const std::string& root, std::string* message);

}  // namespace tessora::registration
