// The template-boundary installation, stages up to the possible-match
// coordinate: see template_boundary_install.h.
#include "compiler/template_boundary_install.h"

#include <string>

namespace quenlor::compiler::template_boundary {

double InstallationContext::elapsed_ms() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

Error fail(std::string_view message) { return Error::compilation(std::string(message)); }

}  // namespace quenlor::compiler::template_boundary
