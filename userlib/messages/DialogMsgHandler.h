#pragma once
// The base of the GUI adapter's dialog handlers that hold state of their own (the "Learn more"
// handler's reporter): it only makes their destruction through the base safe.

class DialogMsgHandler {
 public:
  virtual ~DialogMsgHandler() = default;
};
