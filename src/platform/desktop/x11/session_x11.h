// Capture sessions on X11: one capture thread per session with its own connection.
//
// The thread watches the item with XDamage (content), StructureNotify (a window's destruction),
// RandR (a monitor's removal), XFixes (cursor shapes) and the pointer, and hands frames to the
// session's handler under the handler lock. A frame is due when the item's pixels changed, or
// when the cursor, which is drawn into frames only where it covers the item, moved, changed
// shape, came or left over the item; the pointer is looked at every 20 ms while over the item
// and every 100 ms while elsewhere. An eventfd is its quit message. A frame is read from the
// server (XShm, through a Composite pixmap for windows; other pixel layouts than 32-bit BGRX
// converted) only when the handler asks for it; a frame the handler drops keeps the item
// marked changed, so the next one is offered soon. A lost connection ends the session as if
// its item had gone (errors_x11.h).
#pragma once

#include <expected>

#include "platform/desktop/desktop.h"

namespace ql::platform::x11 {

std::expected<SessionControl, StartError> start_x11_session(SessionSettings settings);

}  // namespace ql::platform::x11
