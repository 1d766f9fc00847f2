#pragma once
// Reading structured message records: the engine's one-line form of a catalog message.
//
// A record is a sequence of fields, each a name, '=', a value and the separator byte 0xFE, followed by
// one line feed; line feeds inside values travel as the byte 0xFF, so a record is always one line:
//   _ms=<source>SEP _si=<information>SEP _mid=<code>SEP _sev=<severity>SEP _dt=<Y/m/d>SEP
//   _tm=<H:M:S>SEP _pkg=<package>SEP then the named arguments name=valueSEP ..., then '\n'
// The engine writes records (msg_format_record, engine/platform/msg_system.h) and also receives them
// from the peer on its channels, so everything here treats a record as outside input: every reader is
// bounded by the record's NUL and by the destination size, and a field is found only as a whole field
// (at the record's start or right after a separator), never inside another field's value.
//
// All functions are pure (no locks, no state) and safe on any thread.

#include <cstdint>

constexpr unsigned char MSG_SEP = 0xFE;           // ends every field of a record
constexpr unsigned char MSG_NEWLINE_MARK = 0xFF;  // stands for a line feed inside a record

// Offset of "_ms=" in the line when it starts within the line's first 16 characters, else -1.
int32_t msg_record_offset(const char* line);

// Copies the value of the first field called `name` (without '=') into destination: at most size - 1
// characters, NUL-terminated. Returns 1, or 0 when there is no such field, its value has no closing
// separator, or size is below 1.
int32_t msg_get_field(const char* record, const char* name, char* destination, int32_t size);

// The "_mid" value when it is a decimal of 1 to 15 digits below 65536, else 0.
int32_t msg_get_mid(const char* record);

// The "_sev" value when it is 0 to 3, else -1.
int32_t msg_get_sev(const char* record);

// Reads a peer line of the form "ms=<source> si=<information> mt=<text>": the tokens after "ms=" and
// "si=" (blanks and commas separate; quotes and brackets of every kind enclose) into source (128
// bytes, longer tokens cut) and information (256 bytes), and into text a pointer to everything after
// "mt=". A key counts only at the line's start or after a blank or comma, so a key spelled inside
// another value is not taken for it. Returns 1, or 0 when one of the three keys is missing.
int32_t msg_parse_source(const char* line, char* source, char* information, const char** text);
