/*
 * Sets up what every concrete monitor shares: the signal pool it was given, a logger and a fresh
 * FileActivity.
 */
#include "autodelivery/FileMonitor.h"

#include "autodelivery/BroadcastSignalPool.h"
#include "autodelivery/FileActivity.h"
#include "logging/Logger.h"

FileMonitor::FileMonitor(std::shared_ptr<ts::ptl::BroadcastSignalPool> signalPool)
    : signalPool_(std::move(signalPool)),
      log_(logger::get_logger("FileMonitor")),
      activity_(std::make_shared<FileActivity>()) {}

FileMonitor::~FileMonitor() = default;
