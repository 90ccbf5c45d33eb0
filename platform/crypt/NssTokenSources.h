// Where the personal store's tokens come from besides the user's NSS database: the PKCS#11 modules
// registered with p11-kit (as Debian's packages register smart-card modules), and, when Firefox
// runs the host, that Firefox profile's own database and security devices (its pkcs11.txt).
// These functions only find things; NssCertPlatform loads them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A PKCS#11 module to load beside the database's own.
struct TokenModule {
    std::string name;        // as registered ("opensc", or the name in pkcs11.txt)
    std::string library;     // the shared object, as registered
    std::string registered;  // "p11-kit" or "Firefox profile"
    std::string parameters;  // pkcs11.txt only: the module's own parameters and NSS flags, as
    std::string nss_flags;   // the NSS module spec carries them ("parameters=", "NSS=")
};

// The modules p11-kit enables for the host's program name ("tessora-host", whichever program
// asks), from the system, package and user configuration (~/.config/pkcs11 included), less
// p11-kit's trust module (CA certificates, no keys) and p11-kit's own proxy. Nothing is
// initialised. *skipped gets a line for each module left out and why; *error says why p11-kit
// could not be read (the list is then empty).
std::vector<TokenModule> P11KitModules(std::vector<std::string>* skipped, std::string* error);

// The Firefox profile of the browser that runs this host: the profile whose database the process
// browser_pid (the host's parent) holds open, else the default profile of the installation
// (installs.ini, then profiles.ini), in the folder Firefox uses: ~/.mozilla/firefox when it
// exists, else ${XDG_CONFIG_HOME:-~/.config}/mozilla/firefox. Empty when there is none; *how says
// which rule found it.
std::string FindFirefoxProfile(pid_t browser_pid, const std::string& home, std::string* how);

// The security devices a profile's pkcs11.txt lists, less NSS's internal module and the built-in
// roots (libnssckbi.so, or p11-kit's trust module in its place).
std::vector<TokenModule> FirefoxProfileModules(const std::string& profile_dir);

// The real path of a module's library as the loader would find it (a bare file name is looked
// up in the system's library folders), for telling two registrations of one module apart.
std::string ModuleIdentity(const std::string& library);
