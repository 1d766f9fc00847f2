/*
 * Builds a linked tree from a document through expat callbacks, then searches it, writes it back
 * as text and frees it. xml_parse holds the shared parser from acquire to release and keeps an
 * xml_parse_context on its stack; the start, text and end handlers move that context down and up
 * the tree as expat reports events. A handler that fails records its own error and stops expat,
 * after which xml_parse frees the partial tree. Written text goes through xml_append and
 * xml_append_escaped, which advance the caller's position and remaining counters together.
 */
#include "engine/session/xml_tree.h"

#include <expat.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "engine/platform/sys_lock.h"

namespace {

// The element being filled, and the last child of `current` so far (appending stays O(1)).
struct xml_parse_context {
  xml_node* root;
  xml_node* current;
  xml_node* last_child;
  XML_Error error;  // our own failure inside a handler, XML_ERROR_NONE otherwise
};

// The process-wide parser and the lock that serialises its use.
std::mutex s_first_use;
// Set under s_first_use and kept once creation succeeds; s_parser is touched only while this lock
// is held.
int32_t s_lock = SYS_NONE;
XML_Parser s_parser = nullptr;

int ascii_lower(int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

bool same_name(const char* a, const char* b) { return xml_name_equals(a, b) != 0; }

void copy_error(char* error, size_t error_size, const char* text) {
  if (error == nullptr || error_size == 0) return;
  std::snprintf(error, error_size, "%s", text);
}

// Takes the lock and returns the parser, ready for a new document; null (lock released) when the
// lock or the parser cannot be had.
XML_Parser xml_parser_acquire() {
  int32_t lock;
  {
    // The mutex covers just the creation of the engine lock, so two first callers can't each make
    // one. It is dropped before the wait below, which can last as long as another thread's parse.
    std::lock_guard<std::mutex> guard(s_first_use);
    if (s_lock == SYS_NONE) s_lock = sys_lock_create(0);
    lock = s_lock;
  }
  if (lock == SYS_NONE || sys_lock_acquire(lock, SYS_INFINITE) != SYS_WAIT_OBTAINED) return nullptr;
  // A reset clears the handlers and user data of the previous document, which is why xml_parse
  // sets them each time. A parser that can't be reset is dropped and replaced by a new one below.
  if (s_parser != nullptr && XML_ParserReset(s_parser, "UTF-8") != XML_TRUE) {
    XML_ParserFree(s_parser);
    s_parser = nullptr;
  }
  if (s_parser == nullptr) s_parser = XML_ParserCreate("UTF-8");
  if (s_parser == nullptr) {
    sys_lock_release(lock);
    return nullptr;
  }
  return s_parser;
}

void xml_parser_release() { sys_lock_release(s_lock); }

// The handlers receive the parser itself, because xml_parse calls XML_UseParserAsHandlerArg; the
// context comes back out of the parser's user data.
xml_parse_context* context_of(void* handler_arg) {
  return static_cast<xml_parse_context*>(XML_GetUserData(static_cast<XML_Parser>(handler_arg)));
}

void stop(void* handler_arg, XML_Error error) {
  xml_parse_context* ctx = context_of(handler_arg);
  // The first failure is kept, because expat may still deliver a few events after the stop and
  // these could report another one.
  if (ctx->error == XML_ERROR_NONE) ctx->error = error;
  XML_StopParser(static_cast<XML_Parser>(handler_arg), XML_FALSE);
}

// One block holds the node and its attribute pairs; a second holds the attribute texts.
xml_node* node_new(const char* name, const char** attributes) {
  size_t count = 0;
  size_t block_size = 0;
  for (const char** a = attributes; a != nullptr && a[0] != nullptr; a += 2) {
    ++count;
    block_size += std::strlen(a[0]) + 1 + std::strlen(a[1]) + 1;
  }
  // The one extra pair is the closing {null, null}, left zero by calloc; links, text and counters
  // start at zero the same way.
  auto* node = static_cast<xml_node*>(std::calloc(1, sizeof(xml_node) + (count + 1) * sizeof(xml_attribute)));
  if (node == nullptr) return nullptr;
  node->attributes = reinterpret_cast<xml_attribute*>(node + 1);
  if (count > 0) {
    if (count > INT32_MAX || (node->attribute_block = static_cast<char*>(std::malloc(block_size))) == nullptr) {
      std::free(node);
      return nullptr;
    }
    char* out = node->attribute_block;
    for (size_t i = 0; i < count; ++i) {
      for (int part = 0; part < 2; ++part) {
        const size_t n = std::strlen(attributes[2 * i + part]) + 1;
        std::memcpy(out, attributes[2 * i + part], n);
        (part == 0 ? node->attributes[i].name : node->attributes[i].value) = out;
        out += n;
      }
    }
    node->attribute_count = static_cast<int32_t>(count);
  }
  // Cut to 255 bytes, never inside a UTF-8 sequence.
  size_t n = std::strlen(name);
  if (n >= XML_NAME_SIZE) {
    // If a two-byte character sits at offsets 254 and 255, name[255] is a continuation byte, so n
    // steps back to 254 and the character is dropped whole. The name then has 254 bytes.
    n = XML_NAME_SIZE - 1;
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  std::memcpy(node->name, name, n);
  node->name[n] = '\0';
  return node;
}

void node_free(xml_node* node) {
  std::free(node->text);
  std::free(node->attribute_block);
  std::free(node);
}

// Appends a node to current and descends into it. Without a last_child the node becomes its
// parent's first_child and its previous stays null. last_child is then cleared, because the new
// element has no children yet.
void XMLCALL xml_on_start_element(void* handler_arg, const XML_Char* name, const XML_Char** attributes) {
  xml_parse_context* ctx = context_of(handler_arg);
  if (ctx->current == nullptr) return stop(handler_arg, XML_ERROR_ABORTED);
  xml_node* node = node_new(name, attributes);
  if (node == nullptr) return stop(handler_arg, XML_ERROR_NO_MEMORY);
  node->parent = ctx->current;
  node->previous = ctx->last_child;
  if (ctx->last_child != nullptr) ctx->last_child->next = node;
  else ctx->current->first_child = node;
  ctx->current = node;
  ctx->last_child = nullptr;
}

// Climbs one level: the closed element becomes last_child, where its next sibling will be
// attached. The root has no parent, so an end tag that would leave it stops the parse.
void XMLCALL xml_on_end_element(void* handler_arg, const XML_Char*) {
  xml_parse_context* ctx = context_of(handler_arg);
  if (ctx->current == nullptr || ctx->current->parent == nullptr) return stop(handler_arg, XML_ERROR_ABORTED);
  ctx->current->closed = 1;
  ctx->last_child = ctx->current;
  ctx->current = ctx->current->parent;
}

void XMLCALL xml_on_text(void* handler_arg, const XML_Char* data, int length) {
  xml_parse_context* ctx = context_of(handler_arg);
  xml_node* node = ctx->current;
  if (node == nullptr) return stop(handler_arg, XML_ERROR_ABORTED);
  if (length <= 0) return;
  if (length > INT32_MAX - 1 - node->text_length) return stop(handler_arg, XML_ERROR_NO_MEMORY);
  const int32_t needed = node->text_length + length + 1;
  if (needed > node->text_capacity) {
    // Rounds up so that many small pieces cause few reallocations: 700 bytes take 1024, 1500 take
    // 2048 and 5000 take 8192.
    int64_t capacity = needed <= 1024 ? 1024 : needed <= 2048 ? 2048 : (static_cast<int64_t>(needed) + 4095) / 4096 * 4096;
    if (capacity > INT32_MAX) capacity = INT32_MAX;
    // A failed realloc leaves the old block valid, so node->text is replaced only after the check
    // and the tree can still be freed.
    char* grown = static_cast<char*>(std::realloc(node->text, static_cast<size_t>(capacity)));
    if (grown == nullptr) return stop(handler_arg, XML_ERROR_NO_MEMORY);
    node->text = grown;
    node->text_capacity = static_cast<int32_t>(capacity);
  }
  std::memcpy(node->text + node->text_length, data, static_cast<size_t>(length));
  node->text_length += length;
  node->text[node->text_length] = '\0';
}

// Frees a node and its descendants, deepest first, without recursion.
void free_subtree(xml_node* top) {
  xml_node* cur = top;
  for (;;) {
    while (cur->first_child != nullptr) cur = cur->first_child;
    if (cur == top) {
      node_free(cur);
      return;
    }
    // The parent is read before its child is freed, and moving first_child on keeps freed nodes
    // out of the walk. With leaves b and c, b goes, then c, and the parent is then a leaf itself.
    xml_node* parent = cur->parent;
    parent->first_child = cur->next;  // cur is always its parent's first remaining child
    node_free(cur);
    cur = parent->first_child != nullptr ? parent->first_child : parent;
  }
}

// A node's text is written in one run before its first child, because the parser joined it: an
// element holding x, a child and y comes out as xy followed by the child.
bool write_open(const xml_node* n, char* buffer, size_t* remaining, size_t* position) {
  if (n->name[0] == '\0') return xml_append(buffer, remaining, position, "<root>") &&
                                 xml_append_escaped(buffer, remaining, position, n->text);
  if (!xml_append(buffer, remaining, position, "<%s", n->name)) return false;
  for (int32_t i = 0; i < n->attribute_count; ++i) {
    if (!xml_append(buffer, remaining, position, " %s=\"", n->attributes[i].name) ||
        !xml_append_escaped(buffer, remaining, position, n->attributes[i].value) ||
        !xml_append(buffer, remaining, position, "\""))
      return false;
  }
  return xml_append(buffer, remaining, position, ">") && xml_append_escaped(buffer, remaining, position, n->text);
}

bool write_close(const xml_node* n, char* buffer, size_t* remaining, size_t* position) {
  return xml_append(buffer, remaining, position, "</%s>", n->name[0] == '\0' ? "root" : n->name);
}

}  // namespace

xml_node* xml_parse(const char* text, char* error, size_t error_size) {
  if (text == nullptr) {
    copy_error(error, error_size, "no text to parse");
    return nullptr;
  }
  const size_t length = std::strlen(text);
  if (length > static_cast<size_t>(INT_MAX)) {
    copy_error(error, error_size, XML_ErrorString(XML_ERROR_NO_MEMORY));
    return nullptr;
  }
  XML_Parser parser = xml_parser_acquire();
  if (parser == nullptr) {
    copy_error(error, error_size, "XML parser not available");
    return nullptr;
  }
  xml_parse_context ctx{};
  ctx.root = static_cast<xml_node*>(std::calloc(1, sizeof(xml_node) + sizeof(xml_attribute)));
  if (ctx.root == nullptr) {
    xml_parser_release();
    copy_error(error, error_size, XML_ErrorString(XML_ERROR_NO_MEMORY));
    return nullptr;
  }
  ctx.root->attributes = reinterpret_cast<xml_attribute*>(ctx.root + 1);
  ctx.root->closed = 1;
  ctx.current = ctx.root;

  XML_SetUserData(parser, &ctx);
  XML_UseParserAsHandlerArg(parser);
  XML_SetElementHandler(parser, xml_on_start_element, xml_on_end_element);
  XML_SetCharacterDataHandler(parser, xml_on_text);
  const XML_Status status = XML_Parse(parser, text, static_cast<int>(length), XML_TRUE);
  if (status == XML_STATUS_OK && ctx.error == XML_ERROR_NONE) {
    xml_parser_release();
    return ctx.root;
  }
  // Our own error comes first, since expat would report the stop merely as aborted. The code is
  // read before the release, because the next parse resets the parser.
  const XML_Error code = ctx.error != XML_ERROR_NONE ? ctx.error : XML_GetErrorCode(parser);
  const XML_LChar* message = XML_ErrorString(code);
  copy_error(error, error_size, message != nullptr ? message : "XML parse error");
  xml_parser_release();
  xml_tree_free(ctx.root, 0);
  return nullptr;
}

xml_node* xml_find(const xml_node* node, const char* name, int children_only, int recursive) {
  if (name == nullptr) return nullptr;
  for (const xml_node* n = node; n != nullptr; n = children_only ? nullptr : n->next) {
    if (same_name(n->name, name)) return const_cast<xml_node*>(n);
    if (!recursive) {
      if (xml_node* c = xml_child(n, name)) return c;
      continue;
    }
    // Depth first through n's descendants.
    const xml_node* c = n->first_child;
    // Goes down while there is a child, otherwise climbs until a next sibling exists. Climbing
    // back to n means its subtree is done; the siblings of n are left to the outer loop.
    while (c != nullptr) {
      if (same_name(c->name, name)) return const_cast<xml_node*>(c);
      if (c->first_child != nullptr) {
        c = c->first_child;
        continue;
      }
      while (c != n && c->next == nullptr) c = c->parent;
      c = c == n ? nullptr : c->next;
    }
  }
  return nullptr;
}

xml_node* xml_child(const xml_node* node, const char* name) {
  if (node == nullptr || name == nullptr) return nullptr;
  for (const xml_node* c = node->first_child; c != nullptr; c = c->next)
    if (same_name(c->name, name)) return const_cast<xml_node*>(c);
  return nullptr;
}

// Bytes outside A to Z must match exactly. A shorter name ends in a zero byte that differs from
// the other's character, so the end test needs to look at a alone.
int xml_name_equals(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return 0;
  for (;; ++a, ++b) {
    if (ascii_lower(static_cast<unsigned char>(*a)) != ascii_lower(static_cast<unsigned char>(*b))) return 0;
    if (*a == '\0') return 1;
  }
}

// For a node a with children b and c this opens a, opens and closes b, opens and closes c, then
// climbs and closes a. The start node is tested before its next link is followed, so its own
// siblings are not written.
char* xml_serialize(const xml_node* node, char* buffer, size_t* remaining, size_t* position) {
  if (node == nullptr || buffer == nullptr || remaining == nullptr || position == nullptr) return nullptr;
  const xml_node* n = node;
  for (;;) {
    if (!write_open(n, buffer, remaining, position)) return nullptr;
    if (n->first_child != nullptr) {
      n = n->first_child;
      continue;
    }
    for (;;) {  // close n and every ancestor whose last child it was
      if (!write_close(n, buffer, remaining, position)) return nullptr;
      if (n == node) return buffer;
      if (n->next != nullptr) {
        n = n->next;
        break;
      }
      n = n->parent;
    }
  }
}

char* xml_to_text(const xml_node* node) {
  char* buffer = static_cast<char*>(std::malloc(XML_TO_TEXT_SIZE));
  if (buffer == nullptr) return nullptr;
  buffer[0] = '\0';
  size_t remaining = XML_TO_TEXT_SIZE;
  size_t position = 0;
  if (xml_serialize(node, buffer, &remaining, &position) == nullptr) {
    std::free(buffer);
    return nullptr;
  }
  return buffer;
}

int xml_append(char* buffer, size_t* remaining, size_t* position, const char* format, ...) {
  if (buffer == nullptr || remaining == nullptr || position == nullptr || *remaining == 0) return 0;
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer + *position, *remaining, format, args);
  va_end(args);
  // vsnprintf returns the full length without the zero byte: with 5 bytes left, "abcd" fits and
  // leaves 1, while "abcde" is refused.
  if (n < 0 || static_cast<size_t>(n) >= *remaining) return 0;
  *remaining -= static_cast<size_t>(n);
  *position += static_cast<size_t>(n);
  return 1;
}

int xml_append_escaped(char* buffer, size_t* remaining, size_t* position, const char* text) {
  if (buffer == nullptr || remaining == nullptr || position == nullptr || *remaining == 0) return 0;
  if (text == nullptr) text = "";
  char* out = buffer + *position;
  size_t room = *remaining;  // the zero byte included
  size_t used = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    const char* piece;
    switch (*p) {
      case '&': piece = "&amp;"; break;
      case '<': piece = "&lt;"; break;
      case '>': piece = "&gt;"; break;
      case '"': piece = "&quot;"; break;
      default: piece = nullptr; break;
    }
    const size_t n = piece != nullptr ? std::strlen(piece) : 1;
    // A reference is written whole or not at all, with one byte kept for the zero. With 5 bytes of
    // room a single < fits as its 4-byte reference; with 4 it fails, and the caller's counters
    // stay unchanged.
    if (used + n >= room) return 0;
    if (piece != nullptr) std::memcpy(out + used, piece, n);
    else out[used] = *p;
    used += n;
  }
  out[used] = '\0';
  *remaining -= used;
  *position += used;
  return 1;
}

void xml_tree_free(xml_node* node, int with_siblings) {
  if (node == nullptr) return;
  // Without siblings the neighbours are joined around the node; with them, the list is cut in
  // front of it and everything behind is freed too.
  xml_node* after = with_siblings ? nullptr : node->next;
  if (node->previous != nullptr) node->previous->next = after;
  else if (node->parent != nullptr && node->parent->first_child == node) node->parent->first_child = after;
  if (after != nullptr) after->previous = node->previous;
  while (node != nullptr) {
    xml_node* next = with_siblings ? node->next : nullptr;
    free_subtree(node);
    node = next;
  }
}
