#pragma once
// linkFrameSummary: how a frame of the local link shows in a line about it (a send that failed): its
// "type", the command it carries and the command's id, never the rest of its text (a transfer
// configuration, a request's parameters, a token). The command is the frame's "cmd", or the
// "cmdname" of the command document its "payload" text holds; the id is that document's "cmdid" (or
// the frame's "cmdid" or "id"). Each shown value is escaped and cut at 64 characters. A text that is
// no JSON object shows as "a text of N bytes".
//
//   {"type":"rmtcmd","payload":"{\"cmdid\":\"c-1\",\"cmdname\":\"start\",...}"}
//     -> "rmtcmd" frame, command "start", id "c-1"
//   {"type":"cmd","cmd":"interactive_request","params":"..."} -> "cmd" frame, command "interactive_request"

#include <string>

std::string linkFrameSummary(const std::string& text);
