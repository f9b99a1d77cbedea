// Capture sessions on X11: one capture thread per session with its own connection.
//
// The thread watches the item with XDamage (content), StructureNotify (a window's destruction),
// RandR (a monitor's removal) and the pointer (cursor moves), and hands frames to the session's
// handler under the handler lock. An eventfd is its quit message. A frame is read from the
// server (XShm, through a Composite pixmap for windows) only when the handler asks for it; a
// frame the handler drops keeps the item marked changed, so the next one is offered soon.
#pragma once

#include <expected>

#include "platform/desktop/desktop.h"

namespace ql::platform::x11 {

std::expected<SessionControl, StartError> start_x11_session(SessionSettings settings);

}  // namespace ql::platform::x11
