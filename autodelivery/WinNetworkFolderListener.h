#pragma once
// WinNetworkFolderListener: the network folder listener whose folder test is the platform's
// (platform::isNetworkPath on the folder's text: a UNC text, or a network file system under the folder
// or its nearest existing parent). The file-system probe is a parameter for tests.

#include "autodelivery/NetworkFolderListener.h"
#include "platform/NetworkPath.h"

class WinNetworkFolderListener : public NetworkFolderListener {
 public:
  WinNetworkFolderListener(fileops::FilePath folder, std::shared_ptr<ts::ptl::BroadcastSignalPool> signalPool,
                           platform::FileSystemTypeProbe probe = platform::fileSystemTypeOf);
  ~WinNetworkFolderListener() override;

  bool isNetworkFolder() override;

 private:
  const platform::FileSystemTypeProbe probe_;
};
