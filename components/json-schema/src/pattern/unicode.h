// Unicode tables of the pattern dialect, read from ICU: the classes behind
// \p{..}, the shorthand classes and the simple case-folding orbits.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "pattern/syntax.h"

namespace quenlor::json_schema::pattern::unicode {

// The class a \p{..} body names: a general category, a script (script
// extensions for a bare name, as UTS #18 recommends), a binary property,
// Any, ASCII or Assigned; or "name=value" / "name!=value" with name one of
// General_Category (gc), Script (sc), Script_Extensions (scx). Names match
// loosely (case, spaces, hyphens and underscores ignored). Nothing when the
// name is unknown.
std::optional<CharClass> property_class(std::string_view query);

// The class of an ASCII POSIX name ("alpha", "digit", ...), or nothing.
std::optional<CharClass> posix_class(std::string_view name);

// The other members of `cp`'s simple case-folding orbit (empty when the
// code point has no case variants).
std::span<const std::uint32_t> case_variants(std::uint32_t cp);
// The code points that have case variants, ascending.
std::span<const std::uint32_t> case_sensitive_code_points();

}  // namespace quenlor::json_schema::pattern::unicode
