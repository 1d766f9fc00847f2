#pragma once
// Where the update service reads the browser websocket server's certificate chain (PEM text), whose
// remaining validity decides the expiry warning of an install offer. The browser server's TLS
// identity is provisioned data of the installation; the process controller, which makes both modules,
// hands the update service a source for it: a function that returns the chain's PEM text, or throws
// std::runtime_error when there is none to read.

#include <functional>
#include <string>

#include "common/FilePath.h"

using BrowserCertificateSource = std::function<std::string()>;

// A source that reads the PEM file `file` anew at each call. A file that cannot be read throws
// std::runtime_error "Could not read the certificate file \"<path>\": <reason>".
BrowserCertificateSource certificateFileSource(const fileops::FilePath& file);

// The source of an installation without a provisioned identity: throws std::runtime_error
// "No certificate of the browser server is provisioned".
BrowserCertificateSource noCertificateSource();
