#include "modules/AutoDeliveryProgressEvent.h"

#include "modules/AutoDeliveryGuiKeys.h"

namespace ApplicationLayer {

UserCommandMessage AutoDeliveryProgressEvent::toUserCommandMessage() const {
  using Keys = AutoDeliveryGuiKeys;
  UserCommandMessage message(AUTO_DELIVERY_PROGRESS_EVENT);
  message.setValue(Keys::PROGRESS_EVENT_FILEPATH_KEY, filePath_);
  message.setValue(Keys::PROGRESS_EVENT_PERCENT_KEY, std::to_string(static_cast<unsigned>(getPercentComplete())));
  message.setValue(Keys::PROGRESS_EVENT_TOTAL_BYTES_KEY, std::to_string(getTotalBytes()));
  message.setValue(Keys::PROGRESS_EVENT_ETA_KEY, std::to_string(getEstTimeRemaining()));
  message.setValue(Keys::PROGRESS_EVENT_BYTES_TRANSFERRED_KEY, std::to_string(getBytesTransferred()));
  message.setValue(Keys::TRANSFER_DIRECTION_KEY, transferDirection_);
  message.setValue(Keys::HOT_FOLDER_PATH_KEY, folder_);
  message.setValue(Keys::PORTAL_URL_KEY, portalUrl_);
  return message;
}

}  // namespace ApplicationLayer
