#pragma once
// prop_table: the engine's map from property names to text values.
//
// Every setting of an engine session travels in one, under names that begin with PROP_ENGINE_PREFIX
// ("com.tessarin.interactivetransfer.engine."). The Transfer SDK fills a table with prop_set and lends
// it to the session; prop_table_copy makes the copy that a session run owns and frees. Engine code reads
// with prop_get, adds derived properties with prop_set, lists a table with prop_for_each and sends it to
// the peer as "name=value" lines with prop_serialize.
//
// Storage: a string-interning hash table. Every name and every short value is interned once in a pool
// that only grows (2048 chains by prop_hash_name, each chain ordered by ascending text length, newest
// first among equal lengths); a property is a name that points at its value text, so equal short values
// share one text. A value over 2048 bytes that replaces another value goes into a private block of the
// name (capacity a multiple of 4096).
//
// Lifetime of results: a text that prop_get returns belongs to the table and stays valid and unchanged
// until the table is freed, also while other threads set or remove properties. Pool texts never move
// (the pool grows by whole new chunks), and a private block that a later value replaces is kept until
// prop_table_free. A caller that wants its own copy uses prop_get_copy.
//
// Listing order (prop_for_each, prop_serialize) is fixed by the hash: chain number, then ascending name
// length, newest first among equal lengths; the same set of names lists the same way on every run.
//
// Locking: each table has one engine lock (sys_lock.h), held for the whole of every operation except
// create and free, so the caller must be an engine thread or registered; an unregistered caller finds
// nothing and stores nothing. Callbacks run with the lock held: they may read the same table (the lock
// is recursive) and write other tables. prop_table_free takes no lock: nobody else may still use the
// table.
//
// Three fixed rules, compared without regard to case (the lists over at most 128 characters): names left out of a
// copy (prop_is_copy_excluded), names whose values logs show as PROP_MASKED_VALUE and channels never send
// (prop_is_secret: config::isSecretName of config/SecretProperties.h, the one rule that the transfer
// library and the log masks of the layers above share), and names whose values hold several lines
// (prop_is_multiline), which a copy stores with its line breaks escaped.

#include <cstdint>

struct prop_table;

constexpr const char PROP_ENGINE_PREFIX[] = "com.tessarin.interactivetransfer.engine.";
constexpr int32_t PROP_ENGINE_PREFIX_LENGTH = 40;
// What logs show in place of a secret value.
constexpr const char PROP_MASKED_VALUE[] = "******";

// Called for each property; a non-zero result stops the walk.
using prop_visit_fn = int (*)(void* user, const char* name, const char* value);
// Called for each "name=value" line; a non-zero result stops the walk.
using prop_line_fn = int (*)(void* user, const char* line);

// A new empty table, or null when memory or its lock cannot be had.
prop_table* prop_table_create();
// Frees the table and every text in it. Null is ignored.
void prop_table_free(prop_table* table);

// Sets name to value: 1 when stored, 0 otherwise (null table, null or empty name, out of memory: the
// property stays as it was). A null or empty value removes the property (the result of prop_remove).
int32_t prop_set(prop_table* table, const char* name, const char* value);
// The value of name, or null when the table or name is null or empty, or the name has no value.
const char* prop_get(prop_table* table, const char* name);
// A copy of the value of name, allocated with malloc (the caller frees it), or null as for prop_get or
// when memory is short.
char* prop_get_copy(prop_table* table, const char* name);
// 1 when a value was removed, 0 otherwise. The texts stay in the pool.
int32_t prop_remove(prop_table* table, const char* name);

// Calls visit for every property; the number of properties visited, or -1 as soon as visit returns
// non-zero.
int32_t prop_for_each(prop_table* table, prop_visit_fn visit, void* user);
// Calls line for every property with "name=value"; the number of lines, or -1 when line returns non-zero
// or the line buffer cannot be had.
int32_t prop_serialize(prop_table* table, prop_line_fn line, void* user);

// A new table with the source's engine properties (names beginning with PROP_ENGINE_PREFIX, exact case)
// that are not copy-excluded; multi-line values have their line breaks escaped. Null when the source
// has no property at all (or memory is short); a source whose properties are all left out gives an
// empty table.
prop_table* prop_table_copy(prop_table* source);

// The POSIX cksum CRC of length bytes of text; its low 11 bits choose the chain.
uint32_t prop_hash_name(const char* text, int32_t length);

bool prop_is_copy_excluded(const char* name);
bool prop_is_secret(const char* name);
bool prop_is_multiline(const char* name);

// The text a log shows for a property's value: PROP_MASKED_VALUE for a secret name, else the value.
const char* prop_log_value(const char* name, const char* value);

// Replaces each line break in the first max_length bytes of text (stopping at the NUL) by the three
// characters '\\', '\\', 'n'. A line break is a CR or an LF together with one LF right behind it (CR LF,
// CR, LF and LF LF are one each; CR CR LF is two). Returns the number of breaks; *out receives a new text
// (malloc, the caller frees it), or null when there was no break (result 0) or memory is short (-1).
int32_t str_escape_newlines(const char* text, int64_t max_length, char** out);
