// Reports and trace lines of the TLS layer.
#include <cstdarg>
#include <cstdio>

#include "engine/transports/chssl_internal.h"
#include "engine/platform/tecl_callbacks.h"

// Formats the trace lines and catalog reports of the TLS layer and sends them to the callbacks of
// the verify context. The report functions differ only in the named arguments they send and share
// reporter, which decides whether there is anyone to send to. A missing type name or server
// becomes an empty text, so the %s formats never receive a null from these two lookups.
const char* chssl_type(const chssl_verify_ctx* verify) {
  return verify && verify->type_name ? verify->type_name : "";
}

const char* chssl_server(const chssl_verify_ctx* verify) { return verify && verify->server ? verify->server : ""; }

void chssl_log(const chssl_verify_ctx* verify, const char* format, ...) {
  if (!verify) return;
  va_list arguments;
  va_start(arguments, format);
  tecl_vlog(verify->callbacks, format, arguments);
  va_end(arguments);
}

namespace {

// Only the function is required; its user_data is handed over as it stands, null or not.
const tecl_report_pair* reporter(const chssl_verify_ctx* verify) {
  if (!verify || !verify->callbacks || !verify->callbacks->event_reporter.function) return nullptr;
  return &verify->callbacks->event_reporter;
}

}  // namespace

void chssl_report_server(const chssl_verify_ctx* verify, int32_t code) {
  if (const tecl_report_pair* r = reporter(verify))
    r->function(r->user_data, code, 0, "", "", "server='%s'", chssl_server(verify));
}

// A null err is reported as an empty text, so the argument list keeps its shape.
void chssl_report_server_err(const chssl_verify_ctx* verify, int32_t code, const char* err) {
  if (const tecl_report_pair* r = reporter(verify))
    r->function(r->user_data, code, 0, "", "", "server='%s' err='%s'", chssl_server(verify), err ? err : "");
}

void chssl_report_type_server_err(const chssl_verify_ctx* verify, int32_t code, const char* err) {
  if (const tecl_report_pair* r = reporter(verify))
    r->function(r->user_data, code, 0, "", "", "type='%s' server='%s' err='%s'", chssl_type(verify),
                chssl_server(verify), err ? err : "");
}
