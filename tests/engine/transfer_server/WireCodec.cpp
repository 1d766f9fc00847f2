/*
 * Translates between structs and the byte layout of the upload channel: element frames, file
 * headers, file responses and base64 text. Numbers are big-endian and are written in place into a
 * buffer that already has its fixed size. The encode functions build one record each. The decode
 * functions work on a growing buffer: they take whole records off its front, leave an incomplete
 * one for the next call and, on an error, stop with the bad record at the front.
 */
#include "tests/engine/transfer_server/WireCodec.h"

#include <cstring>

#include <openssl/evp.h>

namespace wire {
namespace {

// Overwrites bytes that must already exist and keeps the low 16 bits of the value: 64000 (0xFA00)
// becomes FA 00.
void put16(std::string& out, std::size_t at, std::uint32_t value) {
  out[at] = static_cast<char>((value >> 8) & 0xFF);
  out[at + 1] = static_cast<char>(value & 0xFF);
}
void put32(std::string& out, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
}
void put64(std::string& out, std::size_t at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out[at + i] = static_cast<char>((value >> (56 - 8 * i)) & 0xFF);
}
// Reads up to 8 bytes without a bounds check, so the callers test the length first. The cast keeps
// a byte of 0x80 or more from being sign-extended over the bits already read.
std::uint64_t get(const std::string& in, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
  return value;
}

// The NUL-terminated text at `at`, which must end before `end`.
bool textAt(const std::string& in, std::size_t at, std::size_t end, std::string& out) {
  if (at >= end) return false;
  const std::size_t nul = in.find('\0', at);
  // The search runs through the whole buffer, which may hold further records. A NUL found at or
  // behind the end belongs to one of those, and the text here is unterminated.
  if (nul == std::string::npos || nul >= end) return false;
  out.assign(in, at, nul - at);
  return true;
}

}  // namespace

bool isKnownElementType(int type) {
  static const int known[] = {1, 2, 3, 4, 5, 6, 15, 16, 17, 18, 19, 20, 25, 28, 31, 32, 33, 34};
  for (int each : known)
    if (each == type) return true;
  return false;
}

// Four bytes go in front of the payload: type, stream and a 16-bit length. A payload above 65535
// bytes would not fit that length, so larger contents have to be split by the caller.
std::string element(int type, int stream, const std::string& payload) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(type);
  out[1] = static_cast<char>(stream);
  put16(out, 2, static_cast<std::uint32_t>(payload.size()));
  return out + payload;
}

std::string text(const std::string& value) { return value + std::string(1, '\0'); }

std::string textOf(const std::string& payload) { return payload.substr(0, payload.find('\0')); }

std::string encode(const FileHeader& header) {
  std::string out;
  if (header.kind == 1) {
    out.assign(6, '\0');
    out[4] = 1;
    out[5] = 1;
    out += header.name;
    out += '\0';
  } else {
    out.assign(68, '\0');
    out[4] = 1;
    out[5] = 0;
    out[6] = static_cast<char>(header.restartable);
    out[7] = static_cast<char>(header.marker);
    put32(out, 8, header.sequence);
    put32(out, 12, header.accessTime);
    put32(out, 16, header.modifyTime);
    put32(out, 20, header.windowsAttributes);
    put64(out, 24, header.size);
    put64(out, 32, header.fileId);
    put16(out, 40, header.mode);
    put16(out, 42, header.statusWord);
    put32(out, 44, header.device);
    put32(out, 48, header.sourceStamp);
    // The name always comes first, at offset 0 of the string area. An offset of 0 is therefore
    // free to mean that an optional text is absent.
    std::string strings = header.name + std::string(1, '\0');
    const std::optional<std::string>* texts[] = {&header.linkTarget, &header.owner, &header.group,
                                                 &header.extraText1, &header.extraText2};
    for (int i = 0; i < 5; ++i) {
      if (!*texts[i]) continue;
      // Offsets count from byte 68, where the string area starts. With the name "a.txt" and its
      // NUL taking 6 bytes, the first optional text gets offset 6.
      put16(out, 52 + 2 * i, static_cast<std::uint32_t>(strings.size()));
      strings += **texts[i];
      strings += '\0';
    }
    // The blob may contain NUL bytes, so it is stored with a length instead of a terminator.
    if (header.blob) {
      put16(out, 62, static_cast<std::uint32_t>(strings.size()));
      put32(out, 64, static_cast<std::uint32_t>(header.blob->size()));
      strings += *header.blob;
    }
    out += strings;
  }
  // Records are padded to a multiple of 8, and the length is written last because it includes the
  // padding. A full header with just the name "a.txt" has 74 bytes and becomes 80.
  out.resize((out.size() + 7) / 8 * 8, '\0');
  put32(out, 0, static_cast<std::uint32_t>(out.size()));
  return out;
}

std::string encode(const FileResponse& response) {
  // The short form has no end block. The long one adds 48 bytes, of which the digest takes the
  // last 32.
  std::string out(response.endBlock ? 64 : 16, '\0');
  put16(out, 0, static_cast<std::uint32_t>(out.size()));
  out[2] = static_cast<char>(response.disposition);
  out[3] = response.endBlock ? 2 : 1;
  put32(out, 4, response.sequence);
  put64(out, 8, static_cast<std::uint64_t>(response.checkpointOffset));
  if (response.endBlock) {
    put64(out, 16, response.endBlock->start);
    put32(out, 24, response.endBlock->length);
    put32(out, 28, response.endBlock->digestId);
    std::memcpy(&out[32], response.endBlock->digest.data(), 32);
  }
  return out;
}

bool decodeHeaders(std::string& buffer, std::vector<FileHeader>& headers, std::string& error) {
  std::size_t at = 0;
  // The subtraction cannot wrap, because at only moves past records that lie wholly in the buffer.
  while (buffer.size() - at > 4) {
    const std::size_t length = get(buffer, at, 4);
    // The minimum also guarantees progress: a length of 0 would keep the loop at the same record.
    if (length < 8 || length % 8 != 0) {
      error = "file header with a record length of " + std::to_string(length);
      buffer.erase(0, at);
      return false;
    }
    if (length > buffer.size() - at) break;
    const std::size_t end = at + length;
    FileHeader header;
    header.kind = static_cast<std::uint8_t>(buffer[at + 5]);
    bool ok = static_cast<unsigned char>(buffer[at + 4]) == 1;
    if (!ok) {
      error = "file header version " + std::to_string(static_cast<unsigned char>(buffer[at + 4]));
    } else if (header.kind == 1) {
      ok = textAt(buffer, at + 6, end, header.name);
      if (!ok) error = "name-only file header without a terminated name";
    } else if (length < 72) {
      // The fixed part takes 68 bytes, and even an empty name adds a NUL, so the smallest padded
      // record has 72. The field reads below rely on this.
      ok = false;
      error = "full file header of " + std::to_string(length) + " bytes";
    } else {
      header.restartable = static_cast<std::uint8_t>(buffer[at + 6]);
      header.marker = static_cast<std::uint8_t>(buffer[at + 7]);
      header.sequence = static_cast<std::uint32_t>(get(buffer, at + 8, 4));
      header.accessTime = static_cast<std::uint32_t>(get(buffer, at + 12, 4));
      header.modifyTime = static_cast<std::uint32_t>(get(buffer, at + 16, 4));
      header.windowsAttributes = static_cast<std::uint32_t>(get(buffer, at + 20, 4));
      header.size = get(buffer, at + 24, 8);
      header.fileId = get(buffer, at + 32, 8);
      header.mode = static_cast<std::uint16_t>(get(buffer, at + 40, 2));
      header.statusWord = static_cast<std::uint16_t>(get(buffer, at + 42, 2));
      header.device = static_cast<std::uint32_t>(get(buffer, at + 44, 4));
      header.sourceStamp = static_cast<std::uint32_t>(get(buffer, at + 48, 4));
      const std::size_t strings = at + 68;
      ok = textAt(buffer, strings, end, header.name);
      std::optional<std::string>* texts[] = {&header.linkTarget, &header.owner, &header.group, &header.extraText1,
                                             &header.extraText2};
      // The loop stops at the first bad text, so a later good one cannot hide the error.
      for (int i = 0; ok && i < 5; ++i) {
        const std::size_t offset = get(buffer, at + 52 + 2 * i, 2);
        if (offset == 0) continue;
        std::string value;
        ok = textAt(buffer, strings + offset, end, value);
        *texts[i] = value;
      }
      const std::size_t blobOffset = get(buffer, at + 62, 2);
      const std::size_t blobLength = get(buffer, at + 64, 4);
      if (ok && blobOffset != 0) {
        // A blob that ends exactly at the record's end is accepted. One with an offset but length
        // 0 is kept as an empty blob, not as an absent one.
        ok = strings + blobOffset + blobLength <= end;
        if (ok) header.blob = buffer.substr(strings + blobOffset, blobLength);
      }
      if (!ok) error = "file header " + std::to_string(header.sequence) + " with a text outside its record";
    }
    if (!ok) {
      buffer.erase(0, at);
      return false;
    }
    headers.push_back(std::move(header));
    at = end;
  }
  buffer.erase(0, at);
  return true;
}

bool decodeResponses(std::string& buffer, std::vector<FileResponse>& responses, std::string& error) {
  std::size_t at = 0;
  while (buffer.size() - at >= 2) {
    const std::size_t length = get(buffer, at, 2);
    if (length != 16 && length != 64) {
      error = "file response with a record length of " + std::to_string(length);
      buffer.erase(0, at);
      return false;
    }
    if (length > buffer.size() - at) break;
    const int version = static_cast<unsigned char>(buffer[at + 3]);
    // The version alone decides below whether the end block is read, so it has to agree with the
    // length: 1 with 16 bytes, 2 with 64.
    if ((version == 1 && length != 16) || (version == 2 && length != 64) || (version != 1 && version != 2)) {
      error = "file response version " + std::to_string(version) + " of " + std::to_string(length) + " bytes";
      buffer.erase(0, at);
      return false;
    }
    FileResponse response;
    response.disposition = static_cast<std::uint8_t>(buffer[at + 2]);
    response.sequence = static_cast<std::uint32_t>(get(buffer, at + 4, 4));
    response.checkpointOffset = static_cast<std::int64_t>(get(buffer, at + 8, 8));
    if (version == 2) {
      EndBlock block;
      block.start = get(buffer, at + 16, 8);
      block.length = static_cast<std::uint32_t>(get(buffer, at + 24, 4));
      block.digestId = static_cast<std::uint32_t>(get(buffer, at + 28, 4));
      std::memcpy(block.digest.data(), &buffer[at + 32], 32);
      response.endBlock = block;
    }
    responses.push_back(response);
    at += length;
  }
  buffer.erase(0, at);
  return true;
}

std::string base64Encode(const std::string& bytes) {
  // EVP_EncodeBlock also writes a NUL, hence the extra byte. Five input bytes need a buffer of 9
  // and give 8 characters; the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                     reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::optional<std::string> base64Decode(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3 + 1, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                                     reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (length < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here: "TQ=="
  // decodes to 3 bytes, and its two '=' leave 1.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  out.resize(static_cast<std::size_t>(length) - padding);
  return out;
}

}  // namespace wire
