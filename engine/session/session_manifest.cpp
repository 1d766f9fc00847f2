// The manifest exchange's shared part and the sending side's handling of file responses
// (session_manifest.h, session_elements.h).

#include "engine/session/session_manifest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/platform/err_code.h"
#include "engine/platform/fs_flags.h"
#include "engine/platform/path_normalize.h"
#include "engine/platform/prop_table.h"
#include "engine/platform/sys_event.h"
#include "engine/session/data_element.h"
#include "engine/session/session_completion.h"
#include "engine/session/session_control_lines.h"
#include "engine/session/session_elements.h"
#include "engine/session/tecl_session_internal.h"

namespace {

// Carries file descriptions and the responses to them through a per-stream codec, and turns the
// responses into work. Outgoing records are written into pooled buffers that
// session_manifest_buffer supplies and queues on the stream. Incoming responses are inflated
// record by record, and the callback takes the matching item off the verify list and moves it to
// the send list, to completion or to the restart list. The codec must exist and the stream must be
// in the response state before responses are accepted. The peer's terminator flushes the codec and
// marks the exchange done.
constexpr char kPrefix[] = "com.tessarin.interactivetransfer.engine.";

const char* property(tecl_session* session, const char* name) {
  return prop_get(session->properties, (std::string(kPrefix) + name).c_str());
}

// Falls back to an empty string, so the result can go straight into a "%s" format.
const char* item_name(const manifest_item* item) {
  return item->attributes != nullptr && item->attributes->name != nullptr ? item->attributes->name : "";
}

// Ends the transfer for a failed codec call: 12 when memory ran out, 62 for zlib and refused records.
void codec_failed(tecl_session* session, int32_t status) {
  session_terminate_transfer(session, status == FDE_STATUS_MEMORY ? COMPLETION_MEMORY : COMPLETION_ZLIB);
}

// The end-block test of a version-2 response: the SHA-1 of the block of the source, read through the
// file operations, against the response's digest. True when it matches.
bool end_block_matches(tecl_session* session, const manifest_item* item, const file_response* response) {
  // Hashes the bytes from end_block_start up to start plus length; a start of 1000 and a length of
  // 500 cover 1000 to 1499. Failing to open, seek or hash counts as a mismatch, so the caller
  // resends from zero rather than trusting the offset.
  const char* name = item_name(item);
  if (response->digest_id != END_BLOCK_DIGEST_SHA1) {
    SESSION_REPORT(session, 30275, 1, "host='%s' mdid='%u'", session_server_name(session), response->digest_id);
    return false;
  }
  const tecl_file_ops& ops = session->file_ops;
  EVP_MD_CTX* digest = EVP_MD_CTX_new();
  if (digest == nullptr || EVP_DigestInit_ex(digest, EVP_sha1(), nullptr) != 1) {
    EVP_MD_CTX_free(digest);
    SESSION_REPORT(session, 30276, 1, "file='%s' err='%s'", name, "the digest cannot be set up");
    return false;
  }
  const double start = static_cast<double>(response->end_block_start);
  const double end = start + static_cast<double>(response->end_block_length);
  const int32_t fd = ops.open(ops.context, name, FS_O_RDONLY | FS_O_BINARY | FS_O_NOINHERIT);
  // The first seek has no digest and just positions the file; the second passes the digest so that
  // the stretch up to end is hashed. Either one landing elsewhere than asked fails the test.
  bool read = fd >= 0 && ops.seek(ops.context, fd, start, nullptr) == start && ops.seek(ops.context, fd, end, digest) == end;
  // Fetched before the close, which could overwrite the last error.
  const int32_t error = read ? 0 : err_get_last(ERR_KIND_RUNTIME);
  if (fd >= 0) ops.close(ops.context, fd);
  uint8_t computed[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (read && EVP_DigestFinal_ex(digest, computed, &length) != 1) read = false;
  EVP_MD_CTX_free(digest);
  if (!read) {
    SESSION_REPORT(session, 30276, 1, "file='%s' err='%s'", name, err_text(error));
    return false;
  }
  // Checked before the comparison, so that memcmp does not read past the digest space of the
  // response.
  if (length > END_BLOCK_DIGEST_MAX) {
    SESSION_REPORT(session, 30277, 1, "file='%s' mdlen='%u' mxlen='%d'", name, length, END_BLOCK_DIGEST_MAX);
    return false;
  }
  if (memcmp(computed, response->end_block.wire + 16, length) != 0) {
    SESSION_REPORT(session, 30278, 1, "file='%s'", name);
    return false;
  }
  return true;
}

}  // namespace

// Replaces the stream's codec, so state from an earlier exchange is dropped. On failure it returns
// null and leaves stream->codec null, which the response handlers test for.
manifest_codec* session_manifest_codec_create(stream_record* stream) {
  tecl_session* session = stream->session;
  fde_codec_free(stream->codec);
  stream->codec = fde_codec_create(session->callbacks, 0, static_cast<int32_t>(session->manifest_flush_limit),
                                   FDE_OPTION_REQUEST_KIND_2 | FDE_OPTION_WATCH_PEER);
  if (stream->codec != nullptr) stream->codec->peer = session_server_name(session);
  return stream->codec;
}

// Buffer callback of the codec. It takes over the element passed in, which is either queued for
// sending or released, so the codec must not touch it afterwards. A new element is returned only
// for the two "next" kinds; null there means that the session is ending or the pool is gone.
data_element* session_manifest_buffer(void* context, data_element* element, int32_t kind) {
  auto* stream = static_cast<stream_record*>(context);
  tecl_session* session = stream->session;
  session_lock_data(session);
  data_element* fresh = nullptr;
  if (kind == FDE_PROVIDE_NEXT || kind == FDE_PROVIDE_NEXT_ALT) {
    if (element != nullptr) session_enqueue_element(session, stream->id, element);
    while (!session->terminating && session->element_pool != nullptr) {
      fresh = elembuf_alloc(session->element_pool, ELEMBUF_OUTPUT, kind == FDE_PROVIDE_NEXT_ALT ? 1 : 0);
      if (fresh != nullptr) {
        // Both streams' events are registered with the buffer; the wait below is on one of them,
        // the event of this stream.
        fresh->available_events[0] = session->streams[0].event;
        fresh->available_events[1] = session->streams[1].event;
        fresh->wire[0] = ELEMENT_MANIFEST_INFO;
        fresh->length = 0;
        break;
      }
      // The data lock is dropped while waiting so that other threads can free buffers. Termination
      // and the pool are tested again after it is retaken, since both may have changed.
      session_unlock_data(session);
      sys_event_wait(stream->event, SYS_INFINITE);
      session_lock_data(session);
    }
  } else if (kind == FDE_PROVIDE_LAST) {
    if (element != nullptr) {
      // A last buffer with nothing in it is not sent; it goes back to the pool.
      if (element->length > 0)
        session_enqueue_element(session, stream->id, element);
      else
        elembuf_release(session->element_pool, element);
    }
  } else {
    if (element != nullptr) elembuf_release(session->element_pool, element);
    // The remaining kinds mean that the codec gave up: the buffer is returned and the transfer
    // ends.
    session_terminate_transfer(session, 22);
  }
  session_unlock_data(session);
  return fresh;
}

// Writes the answer for one item into the manifest stream's codec, then books the bytes that need
// not be transferred. With a checkpoint offset of 4096, both the session's skipped total and the
// item's count grow by 4096. Returns 0 after ending the transfer if the codec fails, with no
// totals changed.
int32_t session_send_file_response(tecl_session* session, manifest_item* item) {
  stream_record* stream = &session->streams[session->manifest_stream];
  const int32_t status = fde_build_disposition(stream->codec, item, session_manifest_buffer, stream);
  if (status != 0) {
    codec_failed(session, status);
    return 0;
  }
  const auto offset = static_cast<int64_t>(item->checkpoint_offset);
  session_lock_lists(session);
  // The stats lock is taken inside the lists lock; other code that needs both should keep this
  // order.
  session_lock_stats(session);
  session->stats.skipped += offset;
  session_unlock_stats(session);
  item->bytes_skipped += static_cast<uint64_t>(offset);
  if (session->direction == 1) {
    // Takes the record of an earlier attempt with the same sequence off the restart list. The new
    // item replaces it, so it is freed below whatever its state, and no file is left there twice.
    manifest_item* found = manifest_list_take(&session->restart_list, item->sequence);
    if (found != nullptr) {
      if (found->state == ITEM_TRANSFERRED) {
        SESSION_LOG(session, "File '%s', sequence %d was downloaded in previous attempt\n", item_name(item),
                    static_cast<int32_t>(item->sequence));
        SESSION_LOG(session, "Found File '%s', sequence %d was downloaded in previous attempt\n", item_name(found),
                    static_cast<int32_t>(found->sequence));
        ++item->previous_attempts;
      }
      manifest_item_free(found);
    } else {
      SESSION_LOG(session, "Did not find file '%s', sequence %d on the completed list\n", item_name(item),
                  static_cast<int32_t>(item->sequence));
    }
  }
  session_unlock_lists(session);
  return 1;
}

// Fills the caller's structure with settings from the session. Its file_ops points into the
// session, so the structure must not outlive it.
void session_fill_naming(tecl_session* session, session_naming* naming) {
  naming->dir_handling_mode = session->dir_handling_mode;
  naming->strip_target_prefix = session->strip_target_prefix;
  naming->target_file_name = property(session, "target_file_name");
  naming->subfolder = property(session, "subfolder");
  naming->destination_dir = session->destination_dir;
  naming->versioning = session->collision_handling;
  naming->log = session->callbacks;
  naming->file_ops = &session->file_ops;
}

// Joins the destination folder and the mapped name with a backslash and normalizes the result into
// out. On 0 the error has been reported and out has not been written.
int32_t session_received_full_name(tecl_session* session, const char* mapped, char* out) {
  const size_t length = strlen(session->destination_dir) + 1 + strlen(mapped);
  // The length leaves out the terminator, hence ">=": a folder of 5 and a name of 5 characters
  // give 11, and need 12 bytes.
  if (length >= PATH_BUFFER_SIZE) {
    SESSION_LOG(session, "The full name of '%s' in '%s' is too long\n", mapped, session->destination_dir);
    SESSION_REPORT(session, 41124, 0, "file='%s'", mapped);
    return 0;
  }
  char joined[PATH_BUFFER_SIZE];
  const size_t folder = strlen(session->destination_dir);
  memcpy(joined, session->destination_dir, folder);
  joined[folder] = '\\';
  memcpy(joined + folder + 1, mapped, strlen(mapped) + 1);
  path_normalize(joined, out, 0);
  return 1;
}

// Called by the codec for each response; returns 1 to go on and 0 to stop. The item is off the
// verify list from the take onwards, so each branch below has to pass it on to a list or to
// completion, or it would be lost.
int32_t session_on_manifest_response_item(void* context, const file_response* response) {
  auto* session = static_cast<tecl_session*>(context);
  const char* server = session_server_name(session);
  // Tested before the item is taken, so after a bad version the item is still on the verify list.
  if (response->version != 1 && response->version != 2) {
    SESSION_REPORT(session, 41144, 0, "ver='%d' server='%s'", response->version, server);
    session_terminate_transfer(session, COMPLETION_COMMUNICATION);
    return 0;
  }
  session_lock_lists(session);
  manifest_item* item = manifest_list_take(&session->verify_list, response->sequence);
  session_unlock_lists(session);
  // Covers an unknown sequence as well as a second response for the same file, whose item the
  // first response already removed.
  if (item == nullptr) {
    SESSION_REPORT(session, 30084, 0, "host='%s' resp='%s: %d'", server, disposition_name(response->disposition),
                   static_cast<int32_t>(response->sequence));
    session_terminate_transfer(session, COMPLETION_COMMUNICATION);
    return 0;
  }
  // Version 1 responses carry no end-block test. For version 2 a failure does not end the
  // transfer; it makes a send start from zero.
  const bool test_failed = response->version == 2 && !end_block_matches(session, item, response);
  switch (response->disposition) {
    case DISPOSITION_SEND_FILE: {
      item->state = ITEM_SEND;
      if (test_failed) {
        // The partial data at the peer does not match the source, so the offered offset is dropped
        // and the whole file is sent.
        item->flags |= ITEM_SEND_FROM_ZERO;
        item->checkpoint_offset = 0;
        SESSION_LOG(session, "Reset of checkpoint offset for source file '%s' due to failed end block test", item_name(item));
      } else {
        item->checkpoint_offset = static_cast<double>(response->checkpoint_offset);
      }
      SESSION_LOG(session, "Processed response for file %d: %s chkpt_off=%.0f\n", static_cast<int32_t>(item->sequence),
                  disposition_name(response->disposition), item->checkpoint_offset);
      session_lock_lists(session);
      const char* target = item->attributes != nullptr ? item->attributes->target_name : nullptr;
      if (target != nullptr)
        SESSION_LOG(session, "Enqueuing file '%s' for transmission to '%s' as '%s'\n", item_name(item), server, target);
      else
        SESSION_LOG(session, "Enqueuing file '%s' for transmission to '%s'\n", item_name(item), server);
      item->flags &= ~ITEM_STREAM_MARK;
      // State, flags and offset are final before this append, because the send stream may take the
      // item as soon as the lists lock is free.
      manifest_list_append(&session->send_list, item);
      session_unlock_lists(session);
      // Taken after the lists lock is released, since tecl_session_wait_streams_idle nests them
      // the other way round. The wake follows the append so that the woken stream finds the item.
      session_lock_data(session);
      session_wake_send_stream(session);
      session_unlock_data(session);
      break;
    }
    case DISPOSITION_SKIP_FILE:
    case DISPOSITION_SKIP_ERROR:
    case DISPOSITION_DONE_FILE:
      // These three need no sending: the item gets its final state here and goes directly to
      // completion.
      item->state = response->disposition == DISPOSITION_SKIP_FILE    ? ITEM_SKIPPED
                    : response->disposition == DISPOSITION_SKIP_ERROR ? ITEM_FAILED_ERROR
                                                                       : ITEM_TRANSFERRED;
      item->flags |= ITEM_FINAL;
      SESSION_LOG(session, "Processed response for file %d: %s\n", static_cast<int32_t>(item->sequence),
                  disposition_name(response->disposition));
      session_file_completion(session, item);
      break;
    default:
      SESSION_LOG(session, "Processed invalid response for file %d: unknown disposition code %d\n",
                  static_cast<int32_t>(item->sequence), response->disposition);
      SESSION_REPORT(session, 41145, 0, "server='%s' code='%d' seq='%d'", server, response->disposition,
                     static_cast<int32_t>(response->sequence));
      // The item is kept for the restart list; the transfer ends.
      session_lock_lists(session);
      manifest_list_append(&session->restart_list, item);
      session_unlock_lists(session);
      session_terminate_transfer(session, COMPLETION_COMMUNICATION);
      break;
  }
  // Completing a file or another thread may have ended the session meanwhile, and the remaining
  // records are then not processed.
  return session->terminating ? 0 : 1;
}

void session_on_manifest_response(tecl_session* session, stream_record* stream, data_element* element) {
  if (stream->state != STREAM_RECEIVING_RESPONSES || stream->codec == nullptr) {
    session_unexpected_element(session, stream, element);
    return;
  }
  const int32_t status = fde_inflate_responses(stream->codec, element, session_on_manifest_response_item, session);
  // When the session is already terminating, a bad status may just be the result of the callback
  // stopping, so it must not be turned into a codec error.
  if (status != 0 && !session->terminating) codec_failed(session, status);
}

// The same element closes two different exchanges: on a stream receiving the manifest it ends the
// peer's headers, and on one receiving responses it ends the answers to our own.
void session_on_manifest_terminator(tecl_session* session, stream_record* stream, data_element* element) {
  if (stream->state == STREAM_RECEIVING_MANIFEST) {
    session_on_received_manifest_end(session, stream);
    return;
  }
  // The peer's terminator answers ours: one before it would end the responses while this side still
  // describes items into the same codec.
  if (stream->state != STREAM_RECEIVING_RESPONSES || stream->codec == nullptr || !session->manifest_terminator_sent) {
    session_unexpected_element(session, stream, element);
    return;
  }
  // A null element tells the codec that the input is over, so responses still held in it are
  // delivered through the same callback.
  const int32_t status = fde_inflate_responses(stream->codec, nullptr, session_on_manifest_response_item, session);
  if (status == 0)
    stream_cleanup(stream, 0);
  else if (!session->terminating)
    codec_failed(session, status);
  // Also reached after a codec failure; tecl_session_wait_streams_idle and
  // tecl_session_get_restart_list do nothing until the exchange is marked done.
  session_set_manifest_done(session);
}
