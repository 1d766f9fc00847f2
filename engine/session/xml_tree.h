#pragma once
// The engine's XML element tree, parsed with expat.
//
// xml_parse turns a whole document into a tree of xml_node records under an unnamed root node (marked
// closed) whose first child is the document element. Each node keeps its name (cut to 255 bytes), its
// attributes in document order, and all character data received for it (whitespace included, entities
// resolved, joined in document order); character data of child elements belongs to the children.
// Expat is used as a non-validating parser; external entities are never loaded.
//
// Concurrency: one expat parser serves the whole process, created on first use and reset for each
// document; an engine lock (sys_lock) serialises parses, so callers must be engine threads or
// registered. Trees themselves are used by one thread at a time.
//
// Ownership: a parsed tree belongs to the caller until xml_tree_free. xml_to_text returns heap text
// the caller frees with free().
//
// Serialisation writes "<name a="v">text children</name>" (an unnamed node as "<root>...</root>") with
// &, <, > and " in texts and attribute values written as entity references, so what comes out parses
// back to the same texts and no value can add markup. Walks (find, serialise, free) are iterative: a
// deeply nested document costs no stack.

#include <cstddef>
#include <cstdint>

enum : int32_t {
  XML_NAME_SIZE = 256,       // a name holds at most 255 bytes
  XML_TO_TEXT_SIZE = 32768,  // the buffer of xml_to_text
};

struct xml_attribute {
  const char* name;
  const char* value;
};

struct xml_node {
  xml_node* parent;
  xml_node* previous;
  xml_node* next;
  xml_node* first_child;
  char name[XML_NAME_SIZE];  // "" for the root node
  char* text;                // null when the element received no character data
  int32_t closed;            // 1 once the end tag was seen
  int32_t text_length;
  int32_t text_capacity;
  int32_t attribute_count;
  char* attribute_block;      // names and values, each zero-terminated
  xml_attribute* attributes;  // attribute_count pairs and a final {null, null}
};

// The document's tree, or null with expat's error text in error (cut to error_size bytes with its zero)
// when the text is not well-formed XML or memory is short. The next parse is unaffected by a failure.
xml_node* xml_parse(const char* text, char* error, size_t error_size);

// The first node named `name` (ASCII case ignored), searched in this order: the node itself; each
// child in order (with `recursive`, each child's whole subtree, depth first, before the next child);
// then, unless `children_only`, each following sibling of the node in the same way.
xml_node* xml_find(const xml_node* node, const char* name, int children_only, int recursive);

// The first child element named `name` (ASCII case ignored), or null; the node itself never matches.
xml_node* xml_child(const xml_node* node, const char* name);

// 1 when the two names are equal ignoring ASCII case.
int xml_name_equals(const char* a, const char* b);

// The node and its descendants as text, in a new 32768-byte heap buffer; null when it does not fit.
char* xml_to_text(const xml_node* node);

// Writes the node and its descendants at buffer + *position, at most *remaining bytes with the zero
// byte; on success moves *position and *remaining past the text and returns buffer. Null when a piece
// does not fit (the text written so far stays, *position and *remaining count only whole pieces).
char* xml_serialize(const xml_node* node, char* buffer, size_t* remaining, size_t* position);

// Formats at buffer + *position. 1 when the text and its zero byte fit in *remaining (which then drops
// by the text's length while *position grows by it), else 0 with nothing counted.
int xml_append(char* buffer, size_t* remaining, size_t* position, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Like xml_append of "%s", with &, <, > and " written as &amp; &lt; &gt; &quot;. A null text writes
// nothing and succeeds.
int xml_append_escaped(char* buffer, size_t* remaining, size_t* position, const char* text);

// Frees the node with all its descendants, and with `with_siblings` every sibling after it too; the
// freed nodes are first unlinked from their parent and siblings, so the rest of a tree stays sound.
void xml_tree_free(xml_node* node, int with_siblings);
