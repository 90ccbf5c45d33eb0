// What SelectCertificate asks of a personal-store certificate besides the page's own filters: a
// key for signing (digitalSignature), the RSA family (SM2 certificates come from the providers'
// containers) and a private key it can reach. tessora-doctor counts with the same rules.
#pragma once

#include "certificates/CertificateFilters.h"
#include "common/Oids.h"

inline void SetPersonalStoreRules(CERTIFICATE_FILTER& stFilter) {
    stFilter.dwKeyUsage = CERT_DIGITAL_SIGNATURE_KEY_USAGE;
    stFilter.bCheckPrivateKey = 1;
    stFilter.lpszSignatureAlgOID = oid::kRsaFamily;
}
