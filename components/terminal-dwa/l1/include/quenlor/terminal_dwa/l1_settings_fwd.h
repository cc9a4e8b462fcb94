// The L1 room's settings value, declared for the settings-taking functions
// of the room's headers; the value is quenlor/terminal_dwa/l1_settings.h.
#pragma once

namespace quenlor::terminal_dwa {
struct L1Settings;
}  // namespace quenlor::terminal_dwa
