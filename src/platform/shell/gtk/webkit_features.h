// What the installed WebKitGTK can do, asked without opening a web view.
//
// Thread: any; no display is needed.
#pragma once

namespace ql::platform::gtk {

// True when WebKitGTK was built with WebRTC (its feature list has the peer-connection switch),
// so a page can create an RTCPeerConnection.
bool webkit_has_webrtc();

}  // namespace ql::platform::gtk
