// The JSON Schema import: the reader, loading, lowering and preparation of
// whatever the reader accepts, then the flat lowering of the result.
#include "front_end.h"
#include "quenlor/json_schema/json_schema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text;
  if (!quenlor::fuzz::front_end_text(data, size, text)) return 0;
  quenlor::fuzz::run_guarded([&] {
    auto imported = quenlor::json_schema::import_json_schema_for_runtime_dynamic(text, false);
    if (imported) (void)quenlor::grammar::lower(*imported);
  });
  return 0;
}
