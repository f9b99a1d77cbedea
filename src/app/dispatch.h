// The program's one page-command handler.
//
// The shell calls `dispatch_command` on the main thread after its access check. `app_msg`,
// `cap_stop` and `aud_stop` run there at once; the other six run as tasks on the process-wide
// run time, their waiting work on its blocking pool, and reply from there.
#pragma once

#include "capture/frame_wait.h"
#include "manifest/app_context.h"
#include "platform/shell/page_call.h"
#include "platform/shell/shell_builder.h"

namespace ql::app {

// True when `call.command` is one of the nine commands (the call is then answered, now or
// later); false for any other name, with no reply.
bool dispatch_command(platform::PageCall call);

// `aud_read`'s raw reply: every sample as 4 little-endian bytes of an IEEE 754 float (on a
// little-endian machine, the samples' own memory, not a copy).
platform::ReplyBytes audio_reply_bytes(std::vector<float> samples);

// `cap_frame`'s raw reply: the sequence number, then the published JPEG bytes themselves (shared
// with the frame slot, not copied).
platform::ReplyBytes frame_reply(const capture::PublishedFrame& frame);

// What the shell takes of the application context: identity, icon, embedded pages, page API
// scripts and the page-access check.
platform::ShellContext make_shell_context(manifest::AppContext context);

}  // namespace ql::app
