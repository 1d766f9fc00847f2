#include "client/TransferFactory.h"

#include "logging/Logger.h"
#include "sdk/Transfer.h"

TransferFactory::TransferFactory() : log_(logger::get_logger("TransferFactory")) {}

std::shared_ptr<Plx::Transfer> TransferFactory::createDownload(const std::string&) {
  auto transfer = std::make_shared<Plx::Download>();
  if (log_->is_enabled(logger::debug)) log_->debug("Creating download transfer with id: ", transfer->getTransferId());
  return transfer;
}

std::shared_ptr<Plx::Transfer> TransferFactory::createUpload(const std::string&) {
  auto transfer = std::make_shared<Plx::Upload>();
  if (log_->is_enabled(logger::debug)) log_->debug("Creating upload transfer with id: ", transfer->getTransferId());
  return transfer;
}

std::shared_ptr<Plx::Transfer> TransferFactory::decorate(const std::shared_ptr<Plx::Transfer>& transfer,
                                                         const std::string&) {
  return transfer;
}
