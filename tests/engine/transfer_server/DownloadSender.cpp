/*
 * Turns the files value of a session into a list of items, offers them to the engine and sends the
 * content of those it asks for. The list items_ ties the steps together: an item's index is its
 * sequence number, so the list must be complete before the manifest goes out and must not be
 * reordered afterwards. The engine's answers are stored in the items, where they decide which
 * files are sent and from which offset. A connection that ends is passed up as false or
 * Outcome::ended, and run() then stops without its closing control line. Many unexpected answers
 * are only recorded as faults, and the exchange goes on.
 */
#include "tests/engine/transfer_server/DownloadSender.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/engine/transfer_server/LineText.h"
#include "tests/engine/transfer_server/LocalFiles.h"
#include "tests/engine/transfer_server/ManifestStream.h"
#include "tests/engine/transfer_server/ServerCore.h"

namespace {

using linetext::leadingNumber;

// The entries of a files value as the transfer library joins it: every name followed by the three
// characters backslash, backslash, 'n'. An entry ends at the first such separator after its first
// character, so one that begins a name (a UNC path "\\nas01\share") belongs to it; a separator that
// only the end or another separator follows is an empty entry. Without a separator further on, an entry
// ends at "\n" (two characters) or a newline: the older forms of the list.
std::vector<std::string> splitEntries(const std::string& value) {
  const std::string separator = "\\\\n";
  const auto separatorAt = [&](std::size_t at) { return value.compare(at, separator.size(), separator) == 0; };
  std::vector<std::string> entries;
  std::size_t at = 0;
  while (at < value.size()) {
    const std::size_t next = at + separator.size();
    // Drops an empty entry: after "a.txt" and two separators, the second one has nothing behind it
    // and is skipped. A UNC name also starts with these three characters, but ordinary text
    // follows them, so it is kept.
    if (separatorAt(at) && (next >= value.size() || separatorAt(next))) {
      at = next;
      continue;
    }
    // Searching from at + 1 passes over a separator that begins the name itself. For
    // "\\nas01\share" plus separator the match is at 13, the end of the name, and not at 0.
    std::size_t end = value.find(separator, at + 1);
    std::size_t skip = separator.size();
    if (end == std::string::npos) {
      // npos is the largest value of its type, so min() picks whichever of the two forms exists,
      // or npos if neither does.
      end = std::min(value.find("\\n", at), value.find('\n', at));
      skip = end != std::string::npos && value[end] == '\\' ? 2 : 1;
    }
    if (end == std::string::npos) end = value.size();
    // Two newlines in a row give end == at, and no entry is made of them.
    if (end > at) entries.push_back(value.substr(at, end - at));
    at = end + skip;
  }
  return entries;
}

}  // namespace

DownloadSender::DownloadSender(ServerCore& core, Connection& connection, AgentSession& session)
    : core_(core), connection_(connection), session_(session) {}

void DownloadSender::run() {
  std::string files;
  {
    // The session is shared with the control connection's thread. The value is copied so that the
    // lock is not held during the transfer.
    std::lock_guard<std::mutex> lock(session_.mutex);
    files = session_.files;
  }
  for (const std::string& entry : splitEntries(files)) describe(entry);
  // The manifest is exchanged even when no entry could be described; it then holds no records, but
  // is still opened and terminated.
  if (!sendManifest() || !readResponses()) return;
  for (Item& item : items_) {
    if (!item.response || item.response->disposition != wire::sendFile) continue;
    // With downloadRetries at 2 a file gets up to three attempts, 0 to 2. If the last one is
    // aborted too, the next file follows.
    for (int attempt = 0; attempt <= core_.options().downloadRetries; ++attempt) {
      const Outcome outcome = sendContent(item, attempt > 0);
      if (outcome == Outcome::ended) return;
      // Both completed and skipped settle the file; only an abort leads to another attempt.
      if (outcome != Outcome::aborted) break;
    }
  }
  if (!core_.sendLine(*session_.control, "slave_done: 0")) return;
  Element element;
  // Goes on taking elements from the engine after the last file until the connection ends or
  // respond() reports failure.
  while (core_.nextElement(connection_, element))
    if (!core_.respond(connection_, nullptr, element.type, [] { return true; })) return;
}

void DownloadSender::describe(const std::string& entry) {
  const std::optional<std::string> inside = localfiles::relativeName(entry, true);
  // Without a configured root nothing is served. A refused entry leaves an event but no item, so
  // it takes up no sequence number.
  if (!inside || core_.options().root.empty()) {
    core_.event(connection_, "refused " + entry);
    return;
  }
  // An empty relative name means the root itself and adds no slash. With root "/r" and relative
  // name "a/b" the path is "/r/a/b", while the header keeps the entry as the engine wrote it.
  describePath(entry, core_.options().root + (inside->empty() ? "" : "/" + *inside));
}

void DownloadSender::describePath(const std::string& name, const std::string& path) {
  struct stat status {};
  // stat() follows symbolic links, so a link is described as its target, and one whose target is
  // gone counts as missing.
  if (::stat(path.c_str(), &status) != 0) {
    core_.event(connection_, "missing " + name);
    return;
  }
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) {
    core_.event(connection_, "not described " + name);
    return;
  }
  Item item;
  item.path = path;
  wire::FileHeader& header = item.header;
  // Taken before push_back, so it equals the index the item is about to get; readResponses()
  // relies on this.
  header.sequence = static_cast<std::uint32_t>(items_.size());
  header.name = name;
  header.restartable = S_ISREG(status.st_mode) ? 1 : 0;
  header.accessTime = static_cast<std::uint32_t>(status.st_atime);
  header.modifyTime = static_cast<std::uint32_t>(status.st_mtime);
  header.size = S_ISREG(status.st_mode) ? static_cast<std::uint64_t>(status.st_size) : 0;
  header.fileId = static_cast<std::uint64_t>(status.st_ino);
  header.mode = static_cast<std::uint16_t>(status.st_mode & 0xFFFF);
  header.device = static_cast<std::uint32_t>(status.st_dev);
  // A directory is added before its children, so its header comes first in the manifest.
  items_.push_back(item);
  if (!S_ISDIR(status.st_mode)) return;
  std::vector<std::string> children;
  // A folder that cannot be opened stays in the list, just without children. The names are
  // collected first, so the folder is closed again before the recursion goes deeper.
  if (DIR* folder = ::opendir(path.c_str())) {
    while (const dirent* child = ::readdir(folder))
      if (std::strcmp(child->d_name, ".") != 0 && std::strcmp(child->d_name, "..") != 0) children.push_back(child->d_name);
    ::closedir(folder);
  }
  // readdir() promises no order; sorting makes the sequence numbers repeatable from run to run.
  std::sort(children.begin(), children.end());
  for (const std::string& child : children) describePath(name + "/" + child, path + "/" + child);
}

// One deflate stream runs through the whole manifest. Elements cut it by size alone, so a record
// may be spread over two of them.
bool DownloadSender::sendManifest() {
  ManifestDeflater deflater;
  if (!core_.sendElement(connection_, wire::activateManifest, 0)) return false;
  const auto send = [&](const std::string& compressed) {
    for (std::size_t at = 0; at < compressed.size(); at += wire::maxManifestBytesPerElement)
      if (!core_.sendElement(connection_, wire::manifestInformation, 0,
                             compressed.substr(at, wire::maxManifestBytesPerElement)))
        return false;
    return true;
  };
  // A setting of 0 would make the modulo below divide by zero. With a batch of 2 and five items,
  // flushes follow items 2, 4 and 5.
  const std::size_t batch = std::max<std::size_t>(1, core_.options().manifestFlushRecords);
  std::string records;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    records += wire::encode(items_[i].header);
    if ((i + 1) % batch == 0 || i + 1 == items_.size()) {
      // The sync flush brings out everything compressed so far, so the engine can decode this
      // batch without waiting for the next.
      if (!send(deflater.compress(records, Z_SYNC_FLUSH))) return false;
      records.clear();
    }
  }
  // Z_FINISH writes the end of the deflate stream, which has to go out before the terminator
  // element.
  return send(deflater.compress(std::string(), Z_FINISH)) &&
         core_.sendElement(connection_, wire::manifestTerminator, 0);
}

bool DownloadSender::readResponses() {
  ManifestInflater inflater;
  // Lives outside the loop because a response may be split between elements: the undecoded rest
  // waits here for the next one. Anything left at the terminator is an incomplete response.
  std::string inflated;
  Element element;
  bool finished = false;
  while (!finished && core_.nextElement(connection_, element)) {
    const bool answered = core_.respond(connection_, nullptr, element.type, [&] {
      if (element.type == wire::manifestTerminator && element.stream == 0) {
        if (!inflater.ended()) core_.fault(connection_, "manifest terminator before the end of the response stream");
        if (!inflated.empty()) core_.fault(connection_, "an incomplete file response before the manifest terminator");
        finished = true;
        return true;
      }
      if (element.type != wire::manifestResponse || element.stream != 0) {
        core_.fault(connection_, "element of type " + std::to_string(element.type) + " during the manifest exchange");
        return true;
      }
      std::string error;
      std::vector<wire::FileResponse> responses;
      // Decoding runs only if inflating succeeded. Either failure ends the exchange.
      if (!inflater.inflate(element.payload, inflated, error) || !wire::decodeResponses(inflated, responses, error)) {
        core_.fault(connection_, error);
        return false;
      }
      for (const wire::FileResponse& response : responses) {
        // The range check must come first, as it guards the index. A second response for the same
        // file is a fault and the first one stays in force.
        if (response.sequence >= items_.size() || items_[response.sequence].response) {
          core_.fault(connection_, "file response for sequence " + std::to_string(response.sequence));
          continue;
        }
        items_[response.sequence].response = response;
      }
      return true;
    });
    if (!answered) return false;
  }
  if (!finished) return false;
  // A missing answer does not stop the download; run() passes over an item without a response.
  for (const Item& item : items_)
    if (!item.response) core_.fault(connection_, "no file response for " + item.header.name);
  return true;
}

// Gives the position to send from, where 0 means the whole file. An offset counts only if it lies
// within the file and, when the engine sent an end block, the digest of that range matches the
// local file.
std::uint64_t DownloadSender::resumeOffset(const Item& item) {
  const wire::FileResponse& response = *item.response;
  // Tested while still signed: -1 would turn into a huge offset in the cast below.
  if (response.checkpointOffset <= 0) return 0;
  const std::uint64_t offset = static_cast<std::uint64_t>(response.checkpointOffset);
  // An offset equal to the size is accepted; there is then no data left to send.
  if (offset > item.header.size) {
    core_.fault(connection_, "checkpoint offset " + std::to_string(offset) + " beyond the size of " + item.header.name);
    return 0;
  }
  if (!response.endBlock) return offset;
  const wire::EndBlock& block = *response.endBlock;
  if (block.digestId != 1) {
    core_.event(connection_, "end-block digest " + std::to_string(block.digestId) + " unknown: " + item.header.name);
    return 0;
  }
  const auto digest = localfiles::sha1OfRange(item.path, block.start, block.length);
  // A range that could not be read gives no digest and counts as different, so the file is sent
  // from the start.
  const bool match = digest && std::equal(digest->begin(), digest->end(), block.digest.begin());
  core_.event(connection_, std::string(match ? "end-block matches: " : "end-block differs: ") + item.header.name);
  return match ? offset : 0;
}

DownloadSender::Outcome DownloadSender::sendContent(Item& item, bool again) {
  const std::uint32_t sequence = item.header.sequence;
  const std::string sequenceText = std::to_string(sequence);
  if (!core_.sendElement(connection_, wire::activateStream, 1, wire::text(sequenceText + " fast")))
    return Outcome::ended;
  // Counts the bytes of this attempt without the resumed part. For 1000 bytes resumed at 400 the
  // terminator says "600", and the engine's "file complete" must say 600 too.
  std::uint64_t sent = 0;
  // Other items, such as directories, skip the content and get a terminator with count 0.
  if (item.header.isRegular()) {
    const std::uint64_t offset = resumeOffset(item);
    // "set location" 0 makes the engine drop what its work file holds (a failed end-block test, a
    // file sent again after an abort).
    const bool located = offset > 0 || item.response->checkpointOffset > 0 || again;
    if (located && !core_.sendElement(connection_, wire::setLocation, 1, wire::text(std::to_string(offset))))
      return Outcome::ended;
    const int fd = ::open(item.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) core_.event(connection_, "cannot open " + item.path + ": " + std::strerror(errno));
    const auto purge = core_.options().downloadPurgeAfter.find(item.header.name);
    const bool purging = !again && purge != core_.options().downloadPurgeAfter.end();
    std::string chunk(wire::maxFileBytesPerElement, '\0');
    for (std::uint64_t position = offset; fd >= 0;) {
      // Checked before each read, so 0 purges before any data and other limits take effect after
      // the chunk that reaches them. A 10-byte file with limit 10 is still purged; with 11 its end
      // comes first.
      if (purging && sent >= purge->second) {
        ::close(fd);
        if (!core_.sendElement(connection_, wire::purge, 1, wire::text("purge requested by the test server")))
          return Outcome::ended;
        return awaitPurge(item);
      }
      const ssize_t got = ::pread(fd, &chunk[0], chunk.size(), static_cast<off_t>(position));
      if (got < 0 && errno == EINTR) continue;
      // The end of the file and a read error both stop here; the terminator then reports what was
      // really sent.
      if (got <= 0) break;
      if (!core_.sendElement(connection_, wire::data, 1, chunk.substr(0, static_cast<std::size_t>(got)))) {
        ::close(fd);
        return Outcome::ended;
      }
      position += static_cast<std::uint64_t>(got);
      sent += static_cast<std::uint64_t>(got);
    }
    if (fd >= 0) ::close(fd);
  }
  const auto skew = core_.options().downloadCountSkew.find(item.header.name);
  // A scripted skew falsifies the announced count on the first attempt only: 100 bytes with skew
  // -1 are announced as "99". awaitOutcome() still compares with the true 100.
  const std::int64_t count = static_cast<std::int64_t>(sent) +
                             (!again && skew != core_.options().downloadCountSkew.end() ? skew->second : 0);
  if (!core_.sendElement(connection_, wire::dataTerminator, 1, wire::text(std::to_string(count)))) return Outcome::ended;
  const Outcome outcome = awaitOutcome(item, sent);
  if (outcome == Outcome::aborted) {
    // The next attempt must start at 0 and must not test the end block again. Its "set location"
    // is still sent, because `again` is then true.
    item.response->checkpointOffset = 0;
    item.response->endBlock.reset();
  }
  return outcome;
}

DownloadSender::Outcome DownloadSender::awaitOutcome(const Item& item, std::uint64_t sent) {
  const std::uint32_t sequence = item.header.sequence;
  Element element;
  while (core_.nextElement(connection_, element)) {
    // Stays empty for elements that do not settle the file, such as keep-alives, and the loop then
    // reads on.
    std::optional<Outcome> outcome;
    const bool answered = core_.respond(connection_, nullptr, element.type, [&] {
      const std::optional<std::uint64_t> number = leadingNumber(element.payload);
      const std::string text = wire::textOf(element.payload);
      switch (element.type) {
        case wire::fileComplete: {
          // The payload is the byte count, a blank and the sequence number, for example "600 7".
          // Without a blank the sequence stays empty and cannot match. A mismatch is a fault, but
          // the file still counts as completed.
          const std::size_t blank = text.find(' ');
          const std::string seq = blank == std::string::npos ? "" : text.substr(blank + 1);
          if (seq != std::to_string(sequence) || !number || *number != sent)
            core_.fault(connection_, "file complete \"" + text + "\" for file " + std::to_string(sequence) + " of " +
                                         std::to_string(sent) + " bytes");
          outcome = Outcome::completed;
          return true;
        }
        case wire::abortFile:
          if (!number || *number != sequence) core_.fault(connection_, "abort for another file: " + text);
          outcome = Outcome::aborted;
          // If the acknowledgement cannot be sent, the result is ended and not aborted, because
          // `answered` is checked before the outcome.
          return core_.sendElement(connection_, wire::abortAcknowledgement, element.stream,
                                   wire::text(std::to_string(sequence)));
        case wire::fileSkip:
        case wire::fileSkipError:
          outcome = Outcome::skipped;
          return true;
        case wire::abortAcknowledgement:
        case wire::keepAlive:
          return true;
        default:
          if (wire::isKnownElementType(element.type))
            core_.fault(connection_, "unexpected element of type " + std::to_string(element.type) + " on a download");
          return true;
      }
    });
    if (!answered) return Outcome::ended;
    if (outcome) return *outcome;
  }
  return Outcome::ended;
}

DownloadSender::Outcome DownloadSender::awaitPurge(const Item& item) {
  Element element;
  while (core_.nextElement(connection_, element)) {
    bool acknowledged = false;
    const bool answered = core_.respond(connection_, nullptr, element.type, [&] {
      if (element.type == wire::abortAcknowledgement) {
        const std::optional<std::uint64_t> number = leadingNumber(element.payload);
        if (!number || *number != item.header.sequence)
          core_.fault(connection_, "purge acknowledged for another file: " + wire::textOf(element.payload));
        acknowledged = true;
      } else if (element.type != wire::keepAlive) {
        core_.fault(connection_, "element of type " + std::to_string(element.type) + " instead of the purge acknowledgement");
      }
      return true;
    });
    if (!answered) return Outcome::ended;
    // Reported as skipped, so run() moves on to the next file and does not send this one again. An
    // acknowledgement with the wrong number is a fault but ends the wait as well.
    if (acknowledged) return Outcome::skipped;
  }
  return Outcome::ended;
}
