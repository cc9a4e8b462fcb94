// The environment switches of the weight component's stored forms. Each is a
// presence switch, off by default, read at each pack or unpack, so that a
// test or a caller may turn it on between two calls.
#pragma once

namespace quenlor::weight {

// QUENLOR_PROFILE_SERIALIZATION: the weight pool codec's profile lines.
bool profile_serialization();

}  // namespace quenlor::weight
