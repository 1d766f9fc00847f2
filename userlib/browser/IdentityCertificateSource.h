#pragma once
// The browser server's certificate chain for the update service's expiry warning, read where the
// server takes it for its handshakes: the identity the controller hands both modules, with the
// configured files of the registered IJsonConfig ("wsbrowser-cert-file", "wsbrowser-key-file") or, when
// neither is set, the server's own pair. Each call reads anew. An identity that gives no chain throws
// std::runtime_error "The browser server has no certificate to read"; without a registered
// configuration the lookup's std::out_of_range passes.

#include <memory>

#include "userlib/update/BrowserCertificateSource.h"

class WSBrowserIdentity;

BrowserCertificateSource identityCertificateSource(std::shared_ptr<WSBrowserIdentity> identity);
