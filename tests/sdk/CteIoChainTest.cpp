// The content-encryption I/O chain on real temporary files, through the file-operations table the
// engine calls: plain bytes without a configuration, an OpenSSL AES-256-CTR reference with key and IV,
// the round trip, seeks, two files read interleaved, and the faults a device can produce.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/platform/fs_flags.h"
#include "engine/platform/sys_thread.h"
#include "engine/platform/tecl_file_ops.h"
#include "sdk/CteIoBridge.h"
#include "tests/support/TempFolder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// 64 hex digits are the 32 bytes AES-256 needs; the 32 digits of the IV give one 16-byte block,
// the initial counter.
const char* const kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char* const kIvHex = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";

Bytes fromHex(const std::string& hex) {
  Bytes out;
  // Two digits make a byte, so "1f" becomes 31. The i + 1 bound drops a lone last digit instead of
  // reading past the end.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// AES-256-CTR of data from the IV, straight from OpenSSL.
Bytes referenceCtr(const Bytes& data) {
  const Bytes key = fromHex(kKeyHex), iv = fromHex(kIvHex);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_256_ctr(), nullptr, key.data(), iv.data());
  Bytes out(data.size() + 16);
  int n = 0;
  // CTR is a stream mode: output is as long as input and nothing is held back, so no final call is
  // needed. The same operation also decrypts, which lets this one function serve uploads and
  // downloads.
  EVP_EncryptUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Bytes randomBytes(std::size_t size, unsigned seed) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 gen(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

tessarin::cte_io_filter_attribute_list aesAttributes() {
  return {{{"aes-256-ctr", kKeyHex, kIvHex}}};
}

// A chain as the builder makes it for a session; encrypt 1 for uploads.
struct Chain {
  std::shared_ptr<tessarin::cte_file_io_adapter> adapter;
  tecl_file_ops table{};

  Chain(int encrypt, tessarin::cte_io_filter_attribute_list attributes) {
    // With encrypt 1, reading a plain file yields encrypted bytes; with 0, writing encrypted bytes
    // stores a plain file. An empty attribute list means no filter at all.
    adapter = tessarin::cte_io_builder(encrypt, std::make_shared<ZdxCteIoDeviceFactory>(), std::move(attributes), nullptr).build();
    // From here on the tests go through the table's function pointers and pass table.context back
    // as the first argument, as the engine does.
    adapter->bridge()->fillTable(&table);
  }
  int32_t openRead(const std::string& path) { return table.open(table.context, path.c_str(), FS_O_RDONLY | FS_O_BINARY); }
  int32_t openWrite(const std::string& path) {
    return table.open(table.context, path.c_str(), FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC | FS_O_BINARY, 0644);
  }
  Bytes readAll(int32_t fd, int32_t chunk = 64000) {
    Bytes out, buffer(static_cast<std::size_t>(chunk));
    for (;;) {
      const int32_t n = table.read(table.context, fd, buffer.data(), chunk);
      EXPECT_GE(n, 0);
      // Zero is the end of the file. A negative result ends the loop too, after the check above
      // has recorded the failure, so a broken read cannot loop forever.
      if (n <= 0) return out;
      out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
  }
  void writeAll(int32_t fd, const Bytes& data, std::size_t chunk = 65532) {
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      // The last piece may be shorter: 70000 bytes go out as 65532 and 4468. Empty data causes no
      // write.
      const int32_t length = static_cast<int32_t>(std::min(chunk, data.size() - at));
      ASSERT_EQ(table.write(table.context, fd, data.data() + at, length), length);
    }
  }
};

class CteIoChainTest : public ::testing::Test {
 protected:
  void SetUp() override { sys_thread_register(); }
  void TearDown() override { sys_thread_unregister(); }
  std::string file(const char* name) const { return folder_.path() + "/" + name; }
  TempFolder folder_;
};

TEST_F(CteIoChainTest, WithoutConfigurationBytesArePlain) {
  const Bytes data = randomBytes(200000, 1);
  writeFile(file("plain"), data);
  Chain chain(1, {});
  // The encrypt flag is 1, yet without attributes no filter exists and the bytes pass unchanged.
  EXPECT_FALSE(chain.adapter->bridge()->hasFilters());
  const int32_t fd = chain.openRead(file("plain"));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(chain.readAll(fd), data);
  EXPECT_EQ(chain.table.close(chain.table.context, fd), 0);

  const int32_t out = chain.openWrite(file("copy"));
  chain.writeAll(out, data);
  EXPECT_EQ(chain.table.close(chain.table.context, out), 0);
  EXPECT_EQ(readFile(file("copy")), data);
}

TEST_F(CteIoChainTest, UploadReadsEqualOpensslReferenceAndDownloadRestoresTheFile) {
  // An empty file, a single byte, one byte less than a 16-byte block, exactly one read buffer, and
  // several buffers with an odd byte at the end (300001 = 4 * 64000 + 44001).
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{64000}, std::size_t{300001}}) {
    SCOPED_TRACE(size);
    const Bytes data = randomBytes(size, 2);
    writeFile(file("source"), data);
    Chain upload(1, aesAttributes());
    int32_t fd = upload.openRead(file("source"));
    ASSERT_GE(fd, 0);
    const Bytes wire = upload.readAll(fd, 64000);
    EXPECT_EQ(upload.table.close(upload.table.context, fd), 0);
    EXPECT_EQ(wire, referenceCtr(data));

    Chain download(0, aesAttributes());
    fd = download.openWrite(file("target"));
    ASSERT_GE(fd, 0);
    // The pieces differ from those that were read, and 65532 is not a multiple of 16: the second
    // write starts 12 bytes into a block. The keystream position must therefore carry over between
    // calls.
    download.writeAll(fd, wire, 65532);
    EXPECT_EQ(download.table.close(download.table.context, fd), 0);
    EXPECT_EQ(readFile(file("target")), data);
  }
}

TEST_F(CteIoChainTest, EveryOpenStartsAtTheInitialCounter) {
  const Bytes data = randomBytes(5000, 3);
  writeFile(file("a"), data);
  Chain chain(1, aesAttributes());
  for (int round = 0; round < 2; ++round) {
    const int32_t fd = chain.openRead(file("a"));
    // A counter left running from the first round would make the second differ. 777 is 48 blocks
    // and 9 bytes, so reads also end inside blocks.
    EXPECT_EQ(chain.readAll(fd, 777), referenceCtr(data));
    chain.table.close(chain.table.context, fd);
  }
}

// A resumed file: the seek right after open positions file and keystream at the same offset, and a
// later seek is absolute, not relative to what was read.
TEST_F(CteIoChainTest, SeekPositionsFileAndKeystreamTogether) {
  const Bytes data = randomBytes(10000, 4);
  const Bytes whole = referenceCtr(data);
  writeFile(file("s"), data);
  Chain chain(1, aesAttributes());
  // 1000 lies 8 bytes into block 62, 1024 on a block boundary, 9999 on the last byte, and 10000 at
  // the end, where nothing is left to read.
  for (const double offset : {1000.0, 1024.0, 0.0, 9999.0, 10000.0}) {
    SCOPED_TRACE(offset);
    const int32_t fd = chain.openRead(file("s"));
    if (offset == 9999.0) chain.readAll(fd, 3000);  // read first, then seek back
    EXPECT_EQ(chain.table.seek(chain.table.context, fd, offset, nullptr), offset);
    // The expected bytes are cut from the encryption of the whole file, so a right file position
    // with a wrong keystream position fails.
    EXPECT_EQ(chain.readAll(fd, 4096), Bytes(whole.begin() + static_cast<long>(offset), whole.end()));
    chain.table.close(chain.table.context, fd);
  }
  const int32_t fd = chain.openRead(file("s"));
  // A negative offset is refused with a negative result.
  EXPECT_LT(chain.table.seek(chain.table.context, fd, -5.0, nullptr), 0);
  chain.table.close(chain.table.context, fd);
}

// The end-block test of a resumed upload (seek to the block, then a digesting seek to its end) digests
// the bytes as the chain sends them, which is what the peer stored; reading goes on from there. A
// block that runs past the end of the file digests what there is and seeks to the offset.
TEST_F(CteIoChainTest, DigestingSeekDigestsTheEncryptedBytes) {
  const Bytes data = randomBytes(100000, 6);
  const Bytes whole = referenceCtr(data);
  writeFile(file("d"), data);
  // Digest of the range from (included) to to (excluded), as the reference for what the seek has
  // digested.
  auto sha1 = [](const Bytes& bytes, std::size_t from, std::size_t to) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data() + from, to - from, digest, &length, EVP_sha1(), nullptr);
    return Bytes(digest, digest + length);
  };
  struct Case {
    double start, end;
    // Where the digest really stops. The first range, 69001 bytes, is longer than a 64000-byte
    // read. The last asks for 21000 bytes from 99000, but the file has 1000 left, so it stops at
    // 100000 while the seek still returns 120000.
    std::size_t digestedTo;
  } cases[] = {{1000, 70001, 70001}, {0, 100000, 100000}, {99000, 120000, 100000}};
  Chain chain(1, aesAttributes());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    const int32_t fd = chain.openRead(file("d"));
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_sha1(), nullptr);
    // Without a digest context the seek just moves. It must come first, because the next one
    // digests from the current position up to its own offset.
    EXPECT_EQ(chain.table.seek(chain.table.context, fd, c.start, nullptr), c.start);
    EXPECT_EQ(chain.table.seek(chain.table.context, fd, c.end, context), c.end);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context, digest, &length);
    EVP_MD_CTX_free(context);
    EXPECT_EQ(Bytes(digest, digest + length), sha1(whole, static_cast<std::size_t>(c.start), c.digestedTo));
    // Only the first case leaves bytes to read. They must continue at 70001 in both file and
    // keystream, although the digesting seek has already used the cipher.
    if (c.end < 100000) {
      EXPECT_EQ(chain.readAll(fd, 4096), Bytes(whole.begin() + static_cast<long>(c.end), whole.end()));
    }
    chain.table.close(chain.table.context, fd);
  }
}

// A download resumed at an offset: the bytes written from there decrypt with the keystream there.
TEST_F(CteIoChainTest, ResumedDownloadWritesFromTheSeekOffset) {
  const Bytes data = randomBytes(8000, 5);
  const Bytes wire = referenceCtr(data);
  writeFile(file("t"), Bytes(data.begin(), data.begin() + 3000));
  Chain chain(0, aesAttributes());
  // Opened without FS_O_TRUNC, since the 3000 bytes already stored must stay.
  const int32_t fd = chain.table.open(chain.table.context, file("t").c_str(), FS_O_WRONLY | FS_O_BINARY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(chain.table.seek(chain.table.context, fd, 3000.0, nullptr), 3000.0);
  // 3000 is 187 blocks and 8 bytes, so decryption starts inside a block; the pieces of 1111 bytes
  // then keep crossing block boundaries.
  chain.writeAll(fd, Bytes(wire.begin() + 3000, wire.end()), 1111);
  chain.table.close(chain.table.context, fd);
  EXPECT_EQ(readFile(file("t")), data);
}

TEST_F(CteIoChainTest, TwoFilesReadInterleavedKeepTheirOwnCounters) {
  const Bytes a = randomBytes(100000, 6), b = randomBytes(70000, 7);
  writeFile(file("a"), a);
  writeFile(file("b"), b);
  Chain chain(1, aesAttributes());
  const int32_t fa = chain.openRead(file("a"));
  Bytes outA, outB, buffer(64000);
  // Advances the first file's counter before the second is opened, so that a shared counter would
  // show up as wrong bytes.
  int32_t n = chain.table.read(chain.table.context, fa, buffer.data(), 30000);
  outA.insert(outA.end(), buffer.begin(), buffer.begin() + n);
  const int32_t fb = chain.openRead(file("b"));  // the second open must not reset the first file
  bool moreA = true, moreB = true;
  // The files alternate with different read sizes until each returns 0. They need not finish in
  // the same round, so the one still open goes on alone.
  while (moreA || moreB) {
    if (moreB) {
      n = chain.table.read(chain.table.context, fb, buffer.data(), 20000);
      outB.insert(outB.end(), buffer.begin(), buffer.begin() + n);
      moreB = n > 0;
    }
    if (moreA) {
      n = chain.table.read(chain.table.context, fa, buffer.data(), 30000);
      outA.insert(outA.end(), buffer.begin(), buffer.begin() + n);
      moreA = n > 0;
    }
  }
  EXPECT_EQ(chain.table.close(chain.table.context, fa), 0);
  EXPECT_EQ(chain.table.close(chain.table.context, fb), 0);
  EXPECT_EQ(outA, referenceCtr(a));
  EXPECT_EQ(outB, referenceCtr(b));
}

// A device that fails reads, or writes a few bytes at a time.
class FaultyDevice : public ZdxCteIoDevice {
 public:
  bool failReads = false;
  int32_t writeLimit = 0;
  int32_t read(int32_t fd, void* buffer, int32_t count) override {
    // Reports failure without touching the buffer, so no data exists that could be encrypted.
    return failReads ? -1 : ZdxCteIoDevice::read(fd, buffer, count);
  }
  int32_t write(int32_t fd, const void* buffer, int32_t count) override {
    // A limit of 0 passes the full count; otherwise the base class writes at most that many bytes
    // and returns the smaller number.
    return ZdxCteIoDevice::write(fd, buffer, writeLimit > 0 ? std::min(count, writeLimit) : count);
  }
};

TEST_F(CteIoChainTest, DeviceFaultsNeverReachTheCipher) {
  const Bytes data = randomBytes(9000, 8);
  writeFile(file("f"), data);
  auto device = std::make_shared<FaultyDevice>();
  tessarin::cte_io_filter_builder filters(0, aesAttributes());
  // The lambda refers to filters, which is declared first and so outlives the bridge.
  tessarin::cte_io_bridge bridge(device, [&filters] { return filters.build(); });

  device->failReads = true;
  int32_t fd = bridge.open(file("f").c_str(), FS_O_RDONLY, 0);
  Bytes buffer(64000);
  // The device's error must come back as it is and not be taken as a byte count.
  EXPECT_EQ(bridge.read(fd, buffer.data(), 64000), -1);
  bridge.close(fd);

  // Short device writes: the rest is written, so the decrypted file is whole.
  device->writeLimit = 100;
  const Bytes wire = referenceCtr(data);
  fd = bridge.open(file("w").c_str(), FS_O_WRONLY | FS_O_CREAT | FS_O_TRUNC, 0644);
  // Each device write takes 100 bytes, so this needs 50 of them, yet the caller sees the full
  // 5000. The keystream may advance once per byte: encrypting the remainder again on a retry would
  // spoil the file.
  EXPECT_EQ(bridge.write(fd, wire.data(), 5000), 5000);
  // Continues at 5000, which is 8 bytes into block 312, so the counter must match the bytes
  // written and not the number of device calls.
  EXPECT_EQ(bridge.write(fd, wire.data() + 5000, 4000), 4000);
  EXPECT_EQ(bridge.close(fd), 0);
  EXPECT_EQ(readFile(file("w")), data);
}

TEST_F(CteIoChainTest, ConfigurationErrors) {
  tecl_file_ops table{};
  // The bridge is a temporary and gone after this statement; the table is therefore called with a
  // null context below and not with its own.
  tessarin::cte_io_bridge(std::make_shared<ZdxCteIoDevice>()).fillTable(&table);
  EXPECT_THROW(
      {
        try {
          table.read(nullptr, 0, nullptr, 0);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Client Context in the CTE IO adapter is null");
          // Thrown again so that the surrounding EXPECT_THROW sees it; the inner catch is there to
          // check the text.
          throw;
        }
      },
      std::runtime_error);
  auto build = [](tessarin::cte_io_filter_attribute_list list) {
    return tessarin::cte_io_builder(1, std::make_shared<ZdxCteIoDeviceFactory>(), std::move(list), nullptr).build();
  };
  try {
    // Key and IV are valid here, so the capital letters alone cause the error: algorithm names are
    // matched by exact case.
    build({{{"AES-256-CTR", kKeyHex, kIvHex}}});
    // Without this line, a build that accepts the name would pass unnoticed.
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "invalid crypto type parameter");
  }
  // Two key bytes instead of 32, and below an IV that is not hex. Both must fail while building,
  // before a file is opened.
  EXPECT_ANY_THROW(build({{{"aes-256-ctr", "00ff", kIvHex}}}));
  EXPECT_ANY_THROW(build({{{"aes-256-ctr", kKeyHex, "zz"}}}));
}

}  // namespace
