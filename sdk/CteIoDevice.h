#pragma once
// The file device under the content-encryption chain: the plain file work of the engine's
// file-operations table. ZdxCteIoDevice forwards every call unchanged to the engine's file layer (the
// fs_ functions that the engine's default table uses), so a chain without filters behaves exactly like
// the engine's default. Results follow the file layer: -1 (seek: -1.0) on failure with the
// runtime-library last error. Stateless: safe on any thread.

#include <openssl/types.h>

#include <cstdint>
#include <memory>

struct fs_stat_record;

namespace tessarin {

class cte_io_device {
 public:
  virtual ~cte_io_device() = default;
  // mode is used only when flags hold the create bit (0x100).
  virtual int32_t open(const char* path, int32_t flags, int32_t mode) = 0;
  virtual int32_t read(int32_t fd, void* buffer, int32_t count) = 0;
  virtual int32_t write(int32_t fd, const void* buffer, int32_t count) = 0;
  virtual int32_t stat(const char* path, fs_stat_record* record) = 0;
  virtual int32_t truncate(int32_t fd, double size) = 0;
  virtual int32_t close(int32_t fd) = 0;
  virtual double seek(int32_t fd, double offset, EVP_MD_CTX* digest) = 0;
};

class cte_io_device_factory {
 public:
  virtual ~cte_io_device_factory() = default;
  virtual std::shared_ptr<cte_io_device> create() = 0;
};

}  // namespace tessarin

class ZdxCteIoDevice : public tessarin::cte_io_device {
 public:
  int32_t open(const char* path, int32_t flags, int32_t mode) override;
  int32_t read(int32_t fd, void* buffer, int32_t count) override;
  int32_t write(int32_t fd, const void* buffer, int32_t count) override;
  int32_t stat(const char* path, fs_stat_record* record) override;
  int32_t truncate(int32_t fd, double size) override;
  int32_t close(int32_t fd) override;
  double seek(int32_t fd, double offset, EVP_MD_CTX* digest) override;
};

class ZdxCteIoDeviceFactory : public tessarin::cte_io_device_factory {
 public:
  std::shared_ptr<tessarin::cte_io_device> create() override { return std::make_shared<ZdxCteIoDevice>(); }
};
