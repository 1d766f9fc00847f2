/*
 * Passes the folder and signal pool to the base listener, keeps the probe, and runs the platform's
 * path test afresh on the folder's UTF-8 text at each isNetworkFolder call.
 */
#include "autodelivery/WinNetworkFolderListener.h"

#include <utility>

WinNetworkFolderListener::WinNetworkFolderListener(fileops::FilePath folder,
                                                   std::shared_ptr<ts::ptl::BroadcastSignalPool> signalPool,
                                                   platform::FileSystemTypeProbe probe)
    : NetworkFolderListener(std::move(folder), std::move(signalPool)), probe_(std::move(probe)) {}

WinNetworkFolderListener::~WinNetworkFolderListener() = default;

bool WinNetworkFolderListener::isNetworkFolder() { return platform::isNetworkPath(folder_.getUtf8String(), probe_); }
