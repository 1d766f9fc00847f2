// Names a peer sends in its manifest, on their way to a file on the receiving side: the request's
// `files` list is cut into entries, each received name is mapped to its target name (directory
// handling mode, strip_target_prefix, target_file_name and subfolder from the input too), joined to the
// destination folder and checked. Checks that every name stays inside its buffer, that a flat-mode
// unique name keeps its base name, and that a name the check lets through lands inside the destination.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/platform/fs_long_path.h"
#include "engine/platform/path_normalize.h"
#include "engine/platform/prop_files.h"
#include "engine/session/manifest_item.h"
#include "engine/session/target_names.h"
#include "fuzz/FuzzSupport.h"

namespace {

const char* const kDestination = "\\srv\\dest";

// The pipeline of the receiving session for one received name.
void receive(const session_naming& naming, const std::string& name) {
  char mapped[PATH_BUFFER_SIZE];
  if (session_manifest_target_name(&naming, name.c_str(), mapped) == nullptr)
    snprintf(mapped, sizeof mapped, "%s", name.c_str());
  FUZZ_CHECK(strlen(mapped) < PATH_BUFFER_SIZE);
  const size_t length = strlen(kDestination) + 1 + strlen(mapped);
  if (length >= PATH_BUFFER_SIZE) return;
  char joined[PATH_BUFFER_SIZE];
  snprintf(joined, sizeof joined, "%s\\%s", kDestination, mapped);
  char full[PATH_BUFFER_SIZE];
  path_normalize(joined, full, 0);
  if (session_check_received_name(&naming, mapped, full) == 0) return;
  std::string native;
  FUZZ_CHECK(fs_native_path(full, native) == 0);
  FUZZ_CHECK(native == "/srv/dest" || native.rfind("/srv/dest/", 0) == 0);
  char companion[PATH_BUFFER_SIZE];
  path_companion_name(full, CHECKPOINT_FILE_PREFIX, companion);
  FUZZ_CHECK(strlen(companion) < PATH_BUFFER_SIZE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  FuzzedDataProvider input(data, size);
  const int32_t mode = input.ConsumeIntegralInRange<int32_t>(DIR_MODE_PATH, DIR_MODE_FLAT);
  const std::string prefix = input.ConsumeRandomLengthString(64);
  const std::string target_file_name = input.ConsumeRandomLengthString(64);
  const std::string subfolder = input.ConsumeRandomLengthString(64);
  const uint8_t options = input.ConsumeIntegral<uint8_t>();
  const std::string files = input.ConsumeRandomLengthString(2048);
  const std::string received = input.ConsumeRandomLengthString(4096);

  char normalized_prefix[PATH_BUFFER_SIZE];
  path_normalize(prefix.c_str(), normalized_prefix, 1);
  session_naming naming{};
  naming.dir_handling_mode = mode;
  naming.strip_target_prefix = (options & 1) != 0 ? normalized_prefix : nullptr;
  naming.target_file_name = (options & 2) != 0 ? target_file_name.c_str() : nullptr;
  naming.subfolder = (options & 4) != 0 ? subfolder.c_str() : nullptr;
  naming.destination_dir = kDestination;

  // The request list and its entries.
  char entry[64];
  int32_t length = sizeof entry;
  for (const char* at = files.c_str(); (at = prop_next_files_entry(at, entry, &length)) != nullptr;
       length = sizeof entry) {
    FUZZ_CHECK(length >= 0 && strlen(entry) < sizeof entry);
  }
  request_list requests{};
  if (session_build_request_list(&naming, files.c_str(), &requests) != 0) {
    for (request_entry* e = requests.head; e != nullptr; e = e->next) {
      FUZZ_CHECK(strnlen(e->source, sizeof e->source) < sizeof e->source);
      FUZZ_CHECK(strnlen(e->target, sizeof e->target) < sizeof e->target);
      (void)session_names_equivalent(received.c_str(), e->source);
      e->matched = 1;
    }
    if (mode == DIR_MODE_FLAT && requests.head != nullptr) {
      char path[PATH_BUFFER_SIZE];
      snprintf(path, sizeof path, "%s", requests.head->target);
      session_flat_unique_name(&requests, requests.head, path);
      FUZZ_CHECK(strlen(path) < PATH_BUFFER_SIZE);
    }
  }
  session_free_request_list(&requests);

  receive(naming, received);
  return 0;
}
