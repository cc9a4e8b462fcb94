// The L2P room's settings value, declared for the entries' settings-taking
// overloads; the value itself and its read() are l2p_settings.h.
#pragma once

namespace quenlor::terminal_dwa {
struct L2pSettings;
}  // namespace quenlor::terminal_dwa
