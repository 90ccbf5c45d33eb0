// A smart card for the tests: a SoftHSM2 token made by make-card.sh in a temporary folder, with
// an RSA key generated on the token and its signing certificate. The token needs its PIN for the
// key and nothing for the certificate, as a real card. The ways a user registers a card are here
// too: in an NSS database (modutil, no flags), with p11-kit in a home's ~/.config/pkcs11, or in a
// Firefox profile's security devices (its pkcs11.txt, through modutil as Firefox writes it).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/Shell.h"

class SoftHsmCard {
  public:
    SoftHsmCard(const std::string& label, const std::string& pin, const std::string& common_name,
                unsigned serial);

    bool ok() const { return ok_; }
    const std::string& label() const { return label_; }
    const std::string& pin() const { return pin_; }
    std::string library() const { return library_; }
    std::string root() const { return dir_.str(); }
    // "SOFTHSM2_CONF=...": the environment change that makes SoftHSM2 show this card.
    std::string Environment() const;
    std::vector<uint8_t> Certificate() const;

    // modutil -add NAME into the NSS database folder `database`.
    bool RegisterInDatabase(const std::string& database, const std::string& name) const;
    // `home`/.config/pkcs11/modules/NAME.module naming the library, as a user registers a module
    // with p11-kit. p11-kit reads no user configuration for root: see RunAsUser.
    bool RegisterWithP11Kit(const std::string& home, const std::string& name) const;

    // The card pulled out and put back: the token's files go away and come back.
    bool Pull() const;
    bool PutBack() const;

  private:
    test_shell::TempDir dir_;
    std::string label_, pin_, library_;
    bool ok_ = false;
};

// Makes folder `path` and everything in it usable by any user (for a host run as another user).
void OpenToEveryone(const std::string& path);
// The program and arguments that run `program` with `args` as an ordinary user: through setpriv
// as nobody when the tests run as root (p11-kit reads user configuration only for other users),
// else unchanged. First the program, then its arguments.
std::vector<std::string> RunAsUser(const std::string& program,
                                   const std::vector<std::string>& args = {});
