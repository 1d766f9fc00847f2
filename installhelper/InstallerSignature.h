#pragma once
// The check that the installer beside the install helper comes from the application's publisher: its
// signature lies beside it in "<installer>.sig", one line holding what an update record's "signature"
// holds (Base64 of the DER ECDSA P-256 signature over the installer's bytes), and must verify with the
// update signing key (UpdateSignature). Blanks and line ends around the text do not count; the text
// itself is one unbroken line (a blank or control character inside it refuses the file, although the
// update record's own reading would pass over some of them); a file of more than kMaxSignatureFileSize bytes is no
// signature. Nothing here throws.

#include <cstddef>
#include <string>

#include "config/UpdateSignature.h"

inline constexpr const char* kSignatureSuffix = ".sig";
inline constexpr std::size_t kMaxSignatureFileSize = 4096;

// The signature text of a signature file's bytes: trimmed of ASCII blanks, tabs and line ends; empty
// for a file that is too large, or whose text holds a blank or control character inside.
std::string signatureText(const std::string& fileBytes);

// True only when `installer` + kSignatureSuffix holds a signature that verifies over the file
// `installer` with `keyPem`.
bool isInstallerSigned(const std::string& installer, const std::string& keyPem);
// True only when the signature file `signatureFile` holds a signature that verifies over `installer`
// (the bytes of the copy that is to run) with `keyPem`.
bool isInstallerSigned(const std::string& signatureFile, const UpdateSignature::ByteSource& installer,
                       const std::string& keyPem);
