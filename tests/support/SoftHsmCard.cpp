/*
 * Creates a SoftHSM2 token by running the make-card script into the card's own temporary folder.
 * The script writes the PKCS#11 library path to a file named library and the certificate to
 * card.der, and both are read back from there. Registration reuses that library path for modutil
 * or a p11-kit module file. Pull and PutBack simulate removing the card by renaming the tokens
 * folder to pulled and back.
 */
#include "tests/support/SoftHsmCard.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

using test_shell::Quote;

namespace fs = std::filesystem;

SoftHsmCard::SoftHsmCard(const std::string& label, const std::string& pin,
                         const std::string& common_name, unsigned serial)
    : label_(label), pin_(pin) {
    const std::string command = Quote(TESSORA_MAKE_CARD) + " " + Quote(root()) + " " +
                                Quote(label) + " " + Quote(pin) + " " + Quote(common_name) + " " +
                                std::to_string(serial);
    std::string output;
    // The script's output is captured but only its exit status sets ok_.
    ok_ = test_shell::Run(command, &output) == 0;
    // Trailing newlines are stripped below so the path can be quoted as-is into modutil and the
    // p11-kit module line.
    library_ = test_shell::ReadFile(fs::path(root()) / "library");
    while (!library_.empty() && library_.back() == '\n') library_.pop_back();
}

std::string SoftHsmCard::Environment() const {
    return "SOFTHSM2_CONF=" + root() + "/softhsm2.conf";
}

std::vector<uint8_t> SoftHsmCard::Certificate() const {
    const std::string der = test_shell::ReadFile(fs::path(root()) / "card.der");
    return std::vector<uint8_t>(der.begin(), der.end());
}

bool SoftHsmCard::RegisterInDatabase(const std::string& database, const std::string& name) const {
    std::string output;
    // The SOFTHSM2_CONF assignment prefixes the command, so it applies to modutil alone. The
    // "sql:" prefix selects the SQLite database format, and -force skips modutil's interactive
    // confirmation.
    return test_shell::Run(Environment() + " modutil -dbdir " + Quote("sql:" + database) +
                               " -add " + Quote(name) + " -libfile " + Quote(library_) + " -force",
                           &output) == 0;
}

bool SoftHsmCard::RegisterWithP11Kit(const std::string& home, const std::string& name) const {
    const fs::path modules = fs::path(home) / ".config" / "pkcs11" / "modules";
    std::error_code error;
    // A failure here is ignored; success is judged only by whether the module file exists
    // afterwards.
    fs::create_directories(modules, error);
    std::ofstream(modules / (name + ".module")) << "module: " << library_ << "\n";
    return fs::exists(modules / (name + ".module"));
}

bool SoftHsmCard::Pull() const {
    std::error_code error;
    // Fails, returning false, when tokens is absent, for example when the card is pulled twice.
    fs::rename(fs::path(root()) / "tokens", fs::path(root()) / "pulled", error);
    return !error;
}

bool SoftHsmCard::PutBack() const {
    std::error_code error;
    fs::rename(fs::path(root()) / "pulled", fs::path(root()) / "tokens", error);
    return !error;
}

void OpenToEveryone(const std::string& path) {
    std::error_code error;
    // Walks up from path to just below the root, giving others read and execute on each folder, so
    // another user can reach path. For /tmp/a/b these are b, a and then tmp.
    for (fs::path part = path; !part.empty() && part != part.root_path(); part = part.parent_path())
        fs::permissions(part, fs::perms::others_exec | fs::perms::others_read,
                        fs::perm_options::add, error);
    // Then every entry inside, and path itself, gets all permission bits added; errors are ignored
    // throughout.
    for (const auto& entry : fs::recursive_directory_iterator(path, error))
        fs::permissions(entry.path(), fs::perms::all, fs::perm_options::add, error);
    fs::permissions(path, fs::perms::all, fs::perm_options::add, error);
}

std::vector<std::string> RunAsUser(const std::string& program,
                                   const std::vector<std::string>& args) {
    std::vector<std::string> command;
    // Under root, setpriv switches the real and effective user and group to 65534 and drops
    // supplementary groups before running the program.
    if (getuid() == 0)
        command = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    command.push_back(program);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}
