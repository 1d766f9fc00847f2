// The receiving session's handling of the data elements a server sends, against a destination folder
// of this target's own: a download session past its data channel's set-up is handed a run of elements
// as its element thread hands them over (one at a time, under the data lock): activate manifest,
// manifest headers (file and folder items that the input names and sizes, compressed by the engine's
// own codec, or raw bytes), the manifest terminator, activate stream, set location, file data, the data
// terminator, abort, purge, abort acknowledgement, unknown types and streams. So the received manifests
// and the receive stream into receive_file run on what the server decides.
//
// Properties:
// - every file the session opens through its file operations lies inside the destination folder, it
//   looks at nothing else outside it than the destination's own parent folders, and nothing appears
//   beside it (received names cannot leave it);
// - every stream stays in one of its states, and an element the session refuses ends the transfer
//   (terminating set) rather than leaving it half;
// - a file that the session put in place holds exactly the bytes that the data elements of one stream
//   carried from its activation to its terminator (when no set location moved a write position);
// - the session is destroyed cleanly whatever it received; every log line is one line.

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/platform/fs_file.h"
#include "engine/platform/msg_catalog.h"
#include "engine/platform/prop_table.h"
#include "engine/platform/sock_service.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/tecl_file_ops.h"
#include "engine/session/data_element.h"
#include "engine/session/manifest_codec.h"
#include "engine/session/session_elements.h"
#include "engine/session/session_stream.h"
#include "engine/session/tecl_session_internal.h"
#include "fuzz/EngineFuzzSupport.h"
#include "fuzz/EngineLogCheck.h"
#include "fuzz/FuzzSupport.h"

namespace {

namespace fs = std::filesystem;

std::string g_root;         // the folder that holds only the destination
std::string g_destination;  // the session's destination_dir

std::string local(const char* engine_path) {
  std::string path = engine_path != nullptr ? engine_path : "";
  for (char& c : path)
    if (c == '\\') c = '/';
  return fs::path(path).lexically_normal().string();
}

void checkInside(const char* engine_path) {
  const std::string path = local(engine_path);
  if (path.rfind(g_destination + "/", 0) != 0 && path != g_destination) {
    std::fprintf(stderr, "outside the destination: %s\n", path.c_str());
    FUZZ_CHECK(false);
  }
}

int32_t checked_open(void* context, const char* path, int32_t flags, ...) {
  checkInside(path);
  va_list arguments;
  va_start(arguments, flags);
  const int32_t mode = va_arg(arguments, int32_t);
  va_end(arguments);
  (void)context;
  return fs_open(path, flags, mode);
}

int32_t checked_stat(void*, const char* path, fs_stat_record* record) {
  // Making a target's parent folders looks at each folder from the top down: the destination's own
  // parents may be looked at, nothing else outside it.
  const std::string look = local(path);
  if (!(g_destination.rfind(look, 0) == 0 && (look.size() == g_destination.size() || g_destination[look.size()] == '/' || look == "/")))
    checkInside(path);
  return fs_stat(path, record);
}


int quiet_report(void*, int32_t, int32_t, const char*, const char*, const char*, ...) { return 0; }

tecl_callbacks g_callbacks{{quiet_report, nullptr}, {quiet_report, nullptr}, {nullptr, nullptr}, {nullptr, nullptr}};

// The elements a codec hands over.
struct Output {
  std::vector<data_element*> elements;
};

data_element* provide(void* context, data_element* current, int32_t kind) {
  auto* out = static_cast<Output*>(context);
  if (current != nullptr) out->elements.push_back(current);
  if (kind == FDE_PROVIDE_LAST) return nullptr;
  return static_cast<data_element*>(std::calloc(1, sizeof(data_element)));
}

// A name from a small alphabet that can spell folders, parents, separators and drive-like prefixes.
std::string itemName(FuzzedDataProvider& input) {
  static const char* const pieces[] = {"a", "b.txt", "/", "\\", "..", ".", ":", "c:", "#work_file#", "d e", "\xC3\xA9"};
  std::string name;
  const int count = input.ConsumeIntegralInRange<int>(1, 5);
  for (int i = 0; i < count; ++i) name += pieces[input.ConsumeIntegralInRange<std::size_t>(0, 10)];
  return name;
}

void dispatch(tecl_session* session, int32_t type, int32_t stream, const void* payload, std::size_t length) {
  static data_element element;
  std::memset(&element, 0, offsetof(data_element, wire));
  length = std::min<std::size_t>(length, DATA_ELEMENT_MAX_LENGTH);
  element.wire[0] = static_cast<uint8_t>(type);
  element.wire[1] = static_cast<uint8_t>(stream);
  element.wire[2] = static_cast<uint8_t>(length >> 8);
  element.wire[3] = static_cast<uint8_t>(length);
  std::memcpy(element.wire + DATA_ELEMENT_HEADER_SIZE, payload, length);
  element.wire[DATA_ELEMENT_HEADER_SIZE + length] = 0;
  element.length = static_cast<int32_t>(length);
  session_lock_data(session);
  session_dispatch_element(session, &element);
  session_unlock_data(session);
}

void dispatchText(tecl_session* session, int32_t type, int32_t stream, const std::string& text) {
  dispatch(session, type, stream, text.data(), text.size());
}

// Manifest headers of the items the input names, as the sending side compresses them.
void sendManifest(tecl_session* session, int32_t stream, FuzzedDataProvider& input,
                  std::map<uint32_t, std::string>& names) {
  manifest_codec* codec = fde_codec_create(nullptr, 0, 0, FDE_OPTION_REQUEST_KIND_2 | FDE_OPTION_WATCH_PEER);
  if (codec == nullptr) return;
  Output out;
  const int count = input.ConsumeIntegralInRange<int>(1, 4);
  for (int i = 0; i < count; ++i) {
    const uint32_t sequence = input.ConsumeIntegralInRange<uint32_t>(1, 6);
    const std::string name = itemName(input);
    fs_stat_record stat{};
    stat.mode = input.ConsumeBool() ? 0x8000 | 0644 : 0x4000 | 0755;
    stat.size = input.ConsumeIntegralInRange<int>(0, 3000);
    stat.modification_time = 1500000000;
    manifest_item* item = manifest_item_new(name.c_str(), sequence, &stat);
    if (item == nullptr) continue;
    // As the sending side describes an item.
    item->open_mode = 0x8000;
    item->state = ITEM_DESCRIBED;
    if (item->attributes != nullptr && (item->attributes->mode & ITEM_MODE_TYPE) == ITEM_MODE_FILE)
      item->attributes->restartable = 1;
    names[sequence] = name;
    fde_deflate_descriptor(codec, item, provide, &out);
    manifest_item_free(item);
  }
  fde_deflate_descriptor(codec, nullptr, provide, &out);
  fde_codec_free(codec);
  for (data_element* element : out.elements) {
    if (!session->terminating)
      dispatch(session, ELEMENT_MANIFEST_INFO, stream, element->wire + DATA_ELEMENT_HEADER_SIZE,
               static_cast<std::size_t>(element->length));
    std::free(element);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("TECL_NETBIOS_FALLBACK", "off", 1);
  ::setenv("TECL_HOST_DISCOVERY", "off", 1);
  sys_thread_register();
  sock_service_init();
  msg_catalog_init();
  g_root = fuzz::Scratch::get().file("elements");
  g_destination = g_root + "/destination";
  g_callbacks.log = {log_store_text_callback, fuzz::oneLineLogStore()};
  g_callbacks.verbose_log = {log_store_text_callback, fuzz::oneLineLogStore()};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::error_code ignored;
  fs::remove_all(g_root, ignored);
  fs::create_directories(g_destination);
  FuzzedDataProvider input(data, size);

  prop_table* properties = prop_table_create();
  const std::string P = "com.tessarin.interactivetransfer.engine.";
  const std::string files = input.ConsumeBool() ? std::string("a\\\\nb.txt\\\\n") : itemName(input) + "\\\\n";
  const std::string settings[][2] = {{"user", "fuzz"},
                                     {"password", "secret"},
                                     {"mode", "receive"},
                                     {"url_list", "cvtcp://localhost:1"},
                                     {"destination_dir", g_destination},
                                     {"files", files},
                                     {"dir_handling_mode", input.ConsumeBool() ? "full" : "flat"}};
  for (const auto& setting : settings) prop_set(properties, (P + setting[0]).c_str(), setting[1].c_str());
  tecl_session* session = tecl_session_create(properties, "fuzz", nullptr, &g_callbacks, nullptr);
  if (session == nullptr) {
    prop_table_free(properties);
    return 0;
  }
  tecl_file_ops ops{};
  session_default_file_ops(&ops, nullptr);
  ops.open = checked_open;
  ops.stat = checked_stat;
  tecl_session_set_file_ops(session, &ops);
  session_data_channel_ready(session);

  std::map<uint32_t, std::string> names;  // what the manifest named, by sequence
  std::map<int32_t, std::string> contents;  // what the data elements carried since each stream's activation
  std::map<int32_t, uint32_t> active;       // the sequence each stream was asked to receive
  std::vector<std::string> finished;        // the contents of each stream when its terminator came
  bool located = false;                     // a set location moved a write position
  for (int step = 0; step < 48 && input.remaining_bytes() > 0 && !session->terminating; ++step) {
    const int32_t stream = input.ConsumeIntegralInRange<int32_t>(0, 8) == 0 ? 2 : input.ConsumeIntegralInRange<int32_t>(0, 1);
    switch (input.ConsumeIntegralInRange<int>(0, 11)) {
      case 0: dispatchText(session, ELEMENT_ACTIVATE_MANIFEST, stream, ""); break;
      case 1: sendManifest(session, stream, input, names); break;
      case 2: {
        const std::string raw = input.ConsumeRandomLengthString(512);
        dispatchText(session, ELEMENT_MANIFEST_INFO, stream, raw);
        break;
      }
      case 3: dispatchText(session, ELEMENT_MANIFEST_TERMINATOR, stream, ""); break;
      case 4: {
        const uint32_t sequence = input.ConsumeIntegralInRange<uint32_t>(0, 7);
        active[stream] = sequence;
        contents[stream].clear();
        dispatchText(session, ELEMENT_ACTIVATE_STREAM, stream, std::to_string(sequence) + " 0");
        break;
      }
      case 5: {
        const std::string bytes = input.ConsumeRandomLengthString(4096);
        contents[stream] += bytes;
        dispatchText(session, ELEMENT_DATA, stream, bytes);
        break;
      }
      case 6: {
        const std::string count = input.ConsumeBool() ? std::to_string(contents[stream].size())
                                                      : input.ConsumeRandomLengthString(16);
        finished.push_back(contents[stream]);
        dispatchText(session, ELEMENT_DATA_TERMINATOR, stream, count);
        break;
      }
      case 7:
        located = true;
        dispatchText(session, ELEMENT_SET_LOCATION, stream, input.ConsumeRandomLengthString(40));
        break;
      case 8: dispatchText(session, ELEMENT_ABORT, stream, input.ConsumeRandomLengthString(40)); break;
      case 9: dispatchText(session, ELEMENT_ABORT_ACK, stream, input.ConsumeRandomLengthString(12)); break;
      case 10: dispatchText(session, ELEMENT_PURGE, stream, input.ConsumeRandomLengthString(40)); break;
      default: {
        const std::string raw = input.ConsumeRandomLengthString(64);
        dispatchText(session, input.ConsumeIntegral<uint8_t>(), stream, raw);
        break;
      }
    }
    for (const stream_record& record : session->streams)
      FUZZ_CHECK(record.state >= STREAM_UNINITIALIZED && record.state <= STREAM_THREAD_COMPLETE);
  }
  tecl_session_destroy(session);
  prop_table_free(properties);  // the session reads its properties from the caller's table to its end

  // Nothing beside the destination; every file put in place (not a work or checkpoint file) holds the
  // bytes of one stream's activation up to its terminator, when no write position was moved.
  for (const auto& entry : fs::directory_iterator(g_root)) FUZZ_CHECK(entry.path().filename() == "destination");
  for (const auto& entry : fs::recursive_directory_iterator(g_destination)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || name.rfind("#work_file#", 0) == 0 || name.rfind("#chkpt_file#", 0) == 0 || located)
      continue;
    const std::string held = fuzz::Scratch::get().read(fs::relative(entry.path(), fuzz::Scratch::get().file("")).string());
    bool sent = held.empty();
    for (const std::string& candidate : finished) sent = sent || candidate == held;
    if (!sent) std::fprintf(stderr, "a file holds bytes no stream carried: %s\n", entry.path().c_str());
    FUZZ_CHECK(sent);
  }
  return 0;
}
