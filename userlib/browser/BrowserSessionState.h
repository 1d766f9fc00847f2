#pragma once
// BrowserSessionState: the handshake state of one browser connection (WSBrowserConnection).
//   AWAITING_ACK  new connection; the page's Ack is expected
//   ACK_SENT      Ack accepted and the session-active message sent; the AckAckAck is expected
//   ESTABLISHED   handshake complete; text frames are relayed
//   CLOSED        failed or closed; final

#include <cstdint>

enum class BrowserSessionState : std::int32_t { AWAITING_ACK = 0, ACK_SENT = 1, ESTABLISHED = 2, CLOSED = 3 };
