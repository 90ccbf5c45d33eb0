/*
 * Builds throwaway signing fixtures for the benchmark, each in a new temporary folder that its
 * destructor deletes. RsaSetup runs a shell chain that creates an empty-password NSS database and
 * a self-signed RSA-2048 certificate with serial 0x5E1EC7, then imports it with its key.
 * SoftTokenSetup runs the software token's init tool, marks its state as logged in and writes a
 * provider file that names it. ok is set only when every step has succeeded; an empty folder means
 * nothing was created.
 */
#include "bench/BenchSetup.h"

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

std::filesystem::path NewTemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tessora-bench-XXXXXX");
    // mkdtemp rewrites the trailing X's in the string itself, so the pattern becomes the folder's
    // real path.
    if (mkdtemp(pattern.data()) == nullptr) return std::filesystem::path();
    return pattern;
}

void RemoveFolder(const std::filesystem::path& folder) {
    std::error_code ignored;
    // An empty path is skipped, so a setup whose folder was never made removes nothing; removal
    // errors are ignored.
    if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

}  // namespace

RsaSetup::RsaSetup(const std::string& common_name) {
    folder = NewTemporaryFolder();
    if (folder.empty()) return;
    home = folder / "home";
    const std::string db = "sql:" + (home / ".pki" / "nssdb").string();
    std::filesystem::create_directories(home / ".pki" / "nssdb");
    // Each use of f opens a single quote that the following file name closes, for example
    // 'folder/key.pem'.
    const std::string f = "'" + folder.string() + "/";
    const std::string script =
        "certutil -N -d '" + db + "' --empty-password && " +
        "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + f + "key.pem' -out " + f +
        "cert.pem' -subj '/C=CN/O=Tessora Bench/CN=" + common_name +
        "' -days 30 -set_serial 0x5E1EC7 -addext keyUsage=critical,digitalSignature && "
        "openssl pkcs12 -export -inkey " +
        f + "key.pem' -in " + f + "cert.pem' -name bench -passout pass: -out " + f +
        "bench.p12' && " + "pk12util -i " + f + "bench.p12' -d '" + db + "' -W ''";
    // NOLINTNEXTLINE(cert-env33-c): the set-up a user would type, from fixed arguments
    ok = std::system(("(" + script + ") >/dev/null 2>&1").c_str()) == 0;
}

RsaSetup::~RsaSetup() { RemoveFolder(folder); }

SoftTokenSetup::SoftTokenSetup(const std::string& common_name, const std::string& provider) {
    folder = NewTemporaryFolder();
    if (folder.empty()) return;
    token = folder / "tessora" / "softtoken";
    const std::string init = "XDG_CONFIG_HOME='" + folder.string() + "' '" +
                             TESSORA_SOFTTOKEN_PATH + "' init --name '" + common_name +
                             "' >/dev/null 2>&1";
    if (std::system(init.c_str()) != 0) return;  // NOLINT(cert-env33-c): the tool as a user runs it
    std::ifstream in(token / "state");
    std::stringstream state;
    for (std::string line; std::getline(in, line);) {
        state << line << "\n";
        // The line is inserted directly after the section header, so the rewritten state has the
        // token logged in.
        if (line == "[application]") state << "logged_in = yes\n";
    }
    in.close();
    std::ofstream(token / "state", std::ios::trunc) << state.str();
    std::filesystem::create_directories(folder / "tessora" / "providers.d");
    std::ofstream(folder / "tessora" / "providers.d" / "bench.conf")
        << "name=" << provider << "\nlibrary=" << TESSORA_SOFTTOKEN_LIBRARY << "\n";
    ok = true;
}

SoftTokenSetup::~SoftTokenSetup() { RemoveFolder(folder); }
