#pragma once
// Reports and trace lines of the TLS layer (chssl.h), shared by its files.

#include <cstdint>

#include "engine/transports/chssl.h"

// The verify context's type name, server and callbacks, with safe stand-ins when missing.
const char* chssl_type(const chssl_verify_ctx* verify);
const char* chssl_server(const chssl_verify_ctx* verify);

// A trace line through the log function; the format is one of this layer's own.
void chssl_log(const chssl_verify_ctx* verify, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Catalog reports (severity 0) with the named arguments of each code family.
void chssl_report_server(const chssl_verify_ctx* verify, int32_t code);
void chssl_report_server_err(const chssl_verify_ctx* verify, int32_t code, const char* err);
void chssl_report_type_server_err(const chssl_verify_ctx* verify, int32_t code, const char* err);
