/*
 * Receives an upload: answers file headers with file responses and writes the arriving contents to
 * local files. run takes elements one by one and handle passes them to the on... methods. Headers
 * fill items_, and a stream can only be activated for an item whose answer was wire::sendFile, so
 * the manifest has to come before the contents. Each entry of streams_ then goes through
 * activation, a write position, data and a terminator, and is reset for the next file. Protocol
 * errors are reported through core_.fault and often tolerated, while a handler returns false when
 * a send fails or the manifest cannot be decoded.
 */
#include "tests/engine/transfer_server/UploadReceiver.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "tests/engine/transfer_server/LineText.h"
#include "tests/engine/transfer_server/LocalFiles.h"
#include "tests/engine/transfer_server/ServerCore.h"

namespace {

using linetext::leadingNumber;

constexpr std::uint64_t endBlockReach = 1000000;  // bytes before a resume offset that the test covers

}  // namespace

// The directory is copied under the session's lock and checked afterwards. A refused directory
// does not end the channel: targetRefused_ makes answer refuse every file instead. With an empty
// root base_ stays empty, and the files are received and counted but not written. For
// tgt_directory "/incoming" the base is root + "/incoming".
UploadReceiver::UploadReceiver(ServerCore& core, Connection& connection, AgentSession& session)
    : core_(core), connection_(connection), session_(session), abortsLeft_(core.options().uploadAborts) {
  std::string targetDirectory;
  {
    std::lock_guard<std::mutex> lock(session_.mutex);
    targetDirectory = session_.targetDirectory;
  }
  const std::optional<std::string> inside = localfiles::relativeName(targetDirectory, true);
  if (!inside) {
    targetRefused_ = true;
    core_.event(connection_, "tgt_directory refused: " + targetDirectory);
  } else if (!core_.options().root.empty()) {
    base_ = core_.options().root + (inside->empty() ? "" : "/" + *inside);
  }
}

// A channel may end in the middle of a file. The descriptor is closed here, but the part already
// written stays on disk, where a later attempt can resume it.
UploadReceiver::~UploadReceiver() {
  for (Stream& stream : streams_) closeFile(stream);
}

void UploadReceiver::run() {
  connection_.link->readAhead();  // TLS carries the binary phase to its end
  Element element;
  while (core_.nextElement(connection_, element)) {
    if (!core_.respond(connection_, nullptr, element.type, [&] { return handle(element); })) return;
  }
}

bool UploadReceiver::handle(const Element& element) {
  // The handlers index streams_, which has two entries, with this number, so elements for higher
  // streams are dropped before they get there.
  if (element.stream > 1) return true;
  switch (element.type) {
    case wire::activateManifest:
      if (manifestStream_ >= 0) core_.fault(connection_, "a second activate manifest");
      manifestStream_ = element.stream;
      // Both zlib states start afresh here and live across elements: the manifest is one
      // compressed stream in each direction, however many elements carry it.
      inflater_ = std::make_unique<ManifestInflater>();
      deflater_ = std::make_unique<ManifestDeflater>();
      return true;
    case wire::manifestInformation:
      return onManifestInformation(element);
    case wire::manifestTerminator:
      return onManifestTerminator(element);
    case wire::activateStream:
      return onActivateStream(element);
    case wire::setLocation:
      return onSetLocation(element);
    case wire::data:
      return onData(element);
    case wire::dataTerminator:
      return onDataTerminator(element);
    case wire::abortFile:
      return onAbort(element);
    // Nothing is left to do for an acknowledged abort, because the stream was already closed and
    // reset before the abort was sent.
    case wire::abortAcknowledgement:
    case wire::keepAlive:
      return true;
    default:
      // A known type that has no place in an upload is a fault; an unknown number is ignored.
      if (wire::isKnownElementType(element.type))
        core_.fault(connection_, "unexpected element of type " + std::to_string(element.type) + " on an upload");
      return true;
  }
}

bool UploadReceiver::onManifestInformation(const Element& element) {
  if (!inflater_ || element.stream != manifestStream_) {
    core_.fault(connection_, "manifest information outside the manifest stream");
    return true;
  }
  std::string error;
  if (!inflater_->inflate(element.payload, inflated_, error)) {
    core_.fault(connection_, error);
    return false;
  }
  std::vector<wire::FileHeader> headers;
  // decodeHeaders takes whole records off the front of inflated_ and leaves an incomplete one
  // there, so a header may be split between two elements.
  const bool decoded = wire::decodeHeaders(inflated_, headers, error);
  std::string records;
  for (const wire::FileHeader& header : headers) {
    if (header.kind == 1) continue;  // name-only: nothing to answer
    if (items_.count(header.sequence)) core_.fault(connection_, "file header sequence " + std::to_string(header.sequence) + " twice");
    Item& item = items_[header.sequence];
    item.header = header;
    records += wire::encode(answer(header, item));
  }
  // This check comes after the loop, so headers in front of the bad record are still entered in
  // items_, but their responses are not sent.
  if (!decoded) {
    core_.fault(connection_, error);
    return false;
  }
  // An element that completes no header gets no response element. The sync flush pushes out all
  // pending output, so the engine can read these responses while the zlib stream stays open.
  return records.empty() || sendResponses(deflater_->compress(records, Z_SYNC_FLUSH));
}

// Decides the response to one header and records in item where the file goes and whether it may be
// sent. The order matters: names are checked before plans, so a plan can admit an unusual file
// type but not a refused name. Without a plan, only regular files and directories are accepted.
wire::FileResponse UploadReceiver::answer(const wire::FileHeader& header, Item& item) {
  wire::FileResponse response;
  response.sequence = header.sequence;
  const std::optional<std::string> name = localfiles::relativeName(header.name, false);
  const auto plan = core_.options().uploadPlans.find(header.name);
  const bool planned = plan != core_.options().uploadPlans.end();
  if (targetRefused_ || !name || name->empty() || (!planned && !header.isRegular() && !header.isDirectory())) {
    core_.event(connection_, "refused " + header.name);
    response.disposition = wire::skipFileWithError;
    return response;
  }
  if (!base_.empty()) item.target = base_ + "/" + *name;
  if (planned) {
    response.disposition = plan->second.disposition;
    response.checkpointOffset = plan->second.offset;
    response.endBlock = plan->second.endBlock;
    if (response.endBlock && plan->second.digestFromTarget && !item.target.empty()) {
      const auto digest = localfiles::sha1OfRange(item.target, response.endBlock->start, response.endBlock->length);
      // SHA-1 gives 20 bytes, which fill the front of the 32-byte digest field. If the range
      // cannot be read, the digest of the plan stays.
      if (digest) std::memcpy(response.endBlock->digest.data(), digest->data(), digest->size());
    }
  } else if (core_.options().resumeUploads && header.isRegular() && !item.target.empty()) {
    struct stat status {};
    // Only a non-empty file shorter than the announced size counts as a part to resume. An equally
    // long or longer one is sent again from the start.
    if (::stat(item.target.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0 &&
        static_cast<std::uint64_t>(status.st_size) < header.size) {
      const std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
      wire::EndBlock block;
      // The tested block ends at the resume offset and covers at most endBlockReach bytes, so its
      // length fits 32 bits. A part of 1500000 bytes gives start 500000 and length 1000000; one of
      // 3010 bytes gives start 0 and length 3010.
      block.start = size > endBlockReach ? size - endBlockReach : 0;
      block.length = static_cast<std::uint32_t>(size - block.start);
      const auto digest = localfiles::sha1OfRange(item.target, block.start, block.length);
      if (digest) {
        std::memcpy(block.digest.data(), digest->data(), digest->size());
        // Offset and block are set together and only once the digest exists; otherwise the
        // response asks for the whole file.
        response.checkpointOffset = static_cast<std::int64_t>(size);
        response.endBlock = block;
      }
    }
  }
  item.sending = response.disposition == wire::sendFile;
  return response;
}

bool UploadReceiver::sendResponses(const std::string& compressed) {
  for (std::size_t at = 0; at < compressed.size(); at += wire::maxManifestBytesPerElement)
    if (!core_.sendElement(connection_, wire::manifestResponse, manifestStream_,
                           compressed.substr(at, wire::maxManifestBytesPerElement)))
      return false;
  return true;
}

bool UploadReceiver::onManifestTerminator(const Element& element) {
  if (!deflater_ || element.stream != manifestStream_) {
    core_.fault(connection_, "manifest terminator outside the manifest stream");
    return true;
  }
  if (!inflater_->ended()) core_.fault(connection_, "manifest terminator before the end of the zlib stream");
  if (!inflated_.empty()) core_.fault(connection_, "an incomplete file header before the manifest terminator");
  // The finishing flush writes the end of the zlib stream, which has to go out before the
  // terminator. Dropping the deflater afterwards makes a second terminator a fault.
  if (!sendResponses(deflater_->compress(std::string(), Z_FINISH))) return false;
  deflater_.reset();
  return core_.sendElement(connection_, wire::manifestTerminator, manifestStream_);
}

bool UploadReceiver::onActivateStream(const Element& element) {
  Stream& stream = streams_[element.stream];
  const std::optional<std::uint64_t> sequence = leadingNumber(element.payload);
  const auto item = sequence ? items_.find(static_cast<std::uint32_t>(*sequence)) : items_.end();
  if (item == items_.end() || !item->second.sending) {
    core_.fault(connection_, "activate_stream for a file not to be sent: " + wire::textOf(element.payload));
    return true;
  }
  if (stream.active) core_.fault(connection_, "activate_stream while file " + std::to_string(stream.sequence) + " is open");
  // The file has to be closed before the reset, which would otherwise lose the descriptor.
  closeFile(stream);
  stream = Stream();
  stream.active = true;
  stream.sequence = item->first;
  const std::string& target = item->second.target;
  // A directory needs no descriptor; its folder is made when its data terminator arrives.
  if (target.empty() || item->second.header.isDirectory()) return true;
  const std::size_t slash = target.rfind('/');
  // The parent folder is made here because a file may arrive before the entry of its directory. If
  // this or the open fails, fd stays -1 and the stream stays active: its bytes are counted but not
  // written.
  if (!localfiles::makeFolders(target.substr(0, slash))) {
    core_.event(connection_, "cannot create the folder of " + target);
    return true;
  }
  // Opened without O_TRUNC, since the part from an earlier attempt must survive until locate knows
  // the resume offset.
  stream.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (stream.fd < 0) core_.event(connection_, "cannot open " + target + ": " + std::strerror(errno));
  return true;
}

bool UploadReceiver::onSetLocation(const Element& element) {
  Stream& stream = streams_[element.stream];
  const std::optional<std::uint64_t> offset = leadingNumber(element.payload);
  if (!stream.active || !offset) {
    core_.fault(connection_, "set location out of place: " + wire::textOf(element.payload));
    return true;
  }
  if (stream.located) core_.fault(connection_, "a second set location for file " + std::to_string(stream.sequence));
  locate(stream, *offset);
  return true;
}

void UploadReceiver::locate(Stream& stream, std::uint64_t offset) {
  stream.located = true;
  stream.position = offset;
  if (stream.fd < 0) return;
  struct stat status {};
  if (::fstat(stream.fd, &status) != 0 || static_cast<std::uint64_t>(status.st_size) < offset)
    core_.fault(connection_, "set location " + std::to_string(offset) + " beyond the stored part of file " +
                                 std::to_string(stream.sequence));
  // What lies beyond the resume offset is replaced; without a "set location" all of it is. A file that
  // ends there already is left alone: a truncation marks the file on ext4 as replaced, and its close
  // then writes the whole file out before the server can answer "file complete" (a second per GiB).
  else if (static_cast<std::uint64_t>(status.st_size) > offset && ::ftruncate(stream.fd, static_cast<off_t>(offset)) != 0)
    core_.event(connection_, "cannot truncate file " + std::to_string(stream.sequence));
}

bool UploadReceiver::onData(const Element& element) {
  Stream& stream = streams_[element.stream];
  if (!stream.active) {
    core_.fault(connection_, "data without activate_stream on stream " + std::to_string(element.stream));
    return true;
  }
  if (!stream.located) locate(stream, 0);
  if (element.payload.size() > wire::maxFileBytesPerElement)
    core_.fault(connection_, "data element of " + std::to_string(element.payload.size()) + " bytes");
  if (stream.fd >= 0 && ::pwrite(stream.fd, element.payload.data(), element.payload.size(),
                                 static_cast<off_t>(stream.position)) != static_cast<ssize_t>(element.payload.size()))
    core_.event(connection_, "write failed on file " + std::to_string(stream.sequence));
  // The position and count advance even if nothing was written, so the terminator's count is
  // compared with what arrived, not with what reached the disk.
  stream.position += element.payload.size();
  stream.received += element.payload.size();
  return true;
}

bool UploadReceiver::onDataTerminator(const Element& element) {
  Stream& stream = streams_[element.stream];
  const std::optional<std::uint64_t> count = leadingNumber(element.payload);
  if (!stream.active || !count) {
    core_.fault(connection_, "data terminator out of place: " + wire::textOf(element.payload));
    return true;
  }
  // An empty file has no data element, so this is where older content under its name is cut to 0
  // bytes.
  if (!stream.located) locate(stream, 0);
  Item& item = items_[stream.sequence];
  // Copied because the resets below clear the stream, while the answers still need both numbers.
  const std::uint32_t sequence = stream.sequence;
  const std::uint64_t received = stream.received;
  // The count covers this attempt only: resuming a 5000-byte file at 3000 has to end with 2000.
  // After a mismatch the item stays open for sending, so the engine can activate the same sequence
  // again.
  if (*count != received) {
    closeFile(stream);
    stream = Stream();
    return core_.sendElement(connection_, wire::abortFile, element.stream,
                             wire::text(std::to_string(sequence) + " Byte count mismatch: received " +
                                        std::to_string(received) + ", terminator " + std::to_string(*count)));
  }
  const auto abort = abortsLeft_.find(item.header.name);
  if (abort != abortsLeft_.end() && abort->second > 0) {
    --abort->second;
    closeFile(stream);
    stream = Stream();
    return core_.sendElement(connection_, wire::abortFile, element.stream,
                             wire::text(std::to_string(sequence) + " Injected failure"));
  }
  if (item.header.isDirectory() && !item.target.empty() && !localfiles::makeFolders(item.target))
    core_.event(connection_, "cannot create the folder " + item.target);
  // The times are set after the last write, which would itself change the modification time, and
  // before the descriptor is closed.
  if (stream.fd >= 0) {
    const timeval times[2] = {{static_cast<time_t>(item.header.accessTime), 0},
                              {static_cast<time_t>(item.header.modifyTime), 0}};
    ::futimes(stream.fd, times);
  }
  closeFile(stream);
  stream = Stream();
  std::uint64_t stored;
  {
    std::lock_guard<std::mutex> lock(session_.mutex);
    // The new total is taken under the lock, so the line sent below reports the sum that includes
    // this file.
    stored = session_.bytesStored += received;
  }
  core_.event(connection_, "stored " + item.header.name);
  if (!core_.sendElement(connection_, wire::fileComplete, element.stream,
                         wire::text(std::to_string(received) + " " + std::to_string(sequence))))
    return false;
  core_.sendLine(*session_.control, "stats_update: tgtflbytes=" + std::to_string(stored));
  return true;
}

bool UploadReceiver::onAbort(const Element& element) {
  const std::optional<std::uint64_t> sequence = leadingNumber(element.payload);
  if (!sequence) {
    core_.fault(connection_, "abort without a file sequence: " + wire::textOf(element.payload));
    return true;
  }
  Stream& stream = streams_[element.stream];
  if (stream.active && stream.sequence == *sequence) {
    closeFile(stream);
    stream = Stream();
  }
  // The acknowledgement goes out even if that file is not open on the stream; in that case the
  // stream is left as it is.
  return core_.sendElement(connection_, wire::abortAcknowledgement, element.stream, wire::text(std::to_string(*sequence)));
}

void UploadReceiver::closeFile(Stream& stream) {
  if (stream.fd >= 0) ::close(stream.fd);
  // With -1 stored, a second call does nothing, so handlers can close a stream whether or not it
  // holds a file.
  stream.fd = -1;
}
