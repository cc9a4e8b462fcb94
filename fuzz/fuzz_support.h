// Shared by the fuzz targets: what counts as a finding and the settings that
// keep one input well under a second.
//
// Ordinary outcomes of hostile input are library errors (grammar, compile,
// state) and resource limits. Everything else is a finding and ends the run
// with a message: an InternalInvariantViolation raised from user input, an
// InternalInvariant error returned by a compile entry, any other exception,
// and whatever the sanitizers report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "quenlor/error.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/compile_context/pools.h"

namespace quenlor::fuzz {

[[noreturn]] inline void finding(std::string_view what, std::string_view message) {
  std::fprintf(stderr, "\n== quenlor fuzz finding: %.*s: %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(message.size()), message.data());
  std::abort();
}

// A compile or state error is a finding only when it reports a broken
// invariant.
inline void check_error(const Error& error) {
  if (error.kind() == ErrorKind::InternalInvariant) finding("internal invariant error", error.message());
}

// Runs one input, on the compile pool as the loaders and compiles do (so no
// reader forks wider than QUENLOR_COMPILE_THREADS); resource limits are an
// expected answer to hostile input, every other exception is a finding.
template <typename F>
void run_guarded(F&& body) {
  try {
    compile_context::run_with_compile_thread_pool(body);
  } catch (const CompilationResourceLimit&) {
  } catch (const InternalInvariantViolation& e) {
    finding("internal invariant raised", e.what());
  } catch (const std::exception& e) {
    finding("uncaught exception", e.what());
  }
}

// Runs calls the way the Python layer makes them. The compile entries turn
// resource limits into errors, commits report their own and masks run in
// state_query; a
// resource limit that still escapes reaches a Python caller as the panic
// exception, so here it is a finding.
template <typename F>
void at_api_entry(F&& body) {
  try {
    body();
  } catch (const CompilationResourceLimit& e) {
    finding("resource limit escaped the API", e.what());
  }
}

// Runs a mask the way the Python layer does: a resource limit it reaches is
// the State error a caller gets (the words stay as they were), no finding.
template <typename F>
void state_query(F&& body) {
  try {
    body();
  } catch (const CompilationResourceLimit&) {
  }
}

// Small limits so that a blow-up ends at its resource limit within the
// time budget of one input, and one compile thread per fuzzing process.
// Values set in the environment win. Every target runs this at start-up
// (LLVMFuzzerInitialize in fuzz_support.cc).
inline void set_fuzz_limits() {
  static const char* const kLimits[][2] = {
      {"QUENLOR_COMPILE_THREADS", "1"},
      {"QUENLOR_LEXER_NFA_MAX_STATES", "20000"},
      {"QUENLOR_DETERMINIZE_MAX_STATES", "5000"},
      {"QUENLOR_LEXER_DETERMINIZE_MAX_STATES", "5000"},
      {"QUENLOR_LEXER_DETERMINIZE_MAX_WORK", "2000000"},
      {"QUENLOR_LEXER_PRODUCT_MAX_STATES", "5000"},
      {"QUENLOR_GRAMMAR_LOWER_MAX_RULES", "5000"},
      {"QUENLOR_GRAMMAR_EXACT_SUBTRACTION_MAX_NODES", "20000"},
      {"QUENLOR_NULL_INLINING_MAX_VARIANTS", "256"},
      {"QUENLOR_GLR_MAX_ADVANCE_STEPS", "200000"},
      {"QUENLOR_GLR_MAX_ADMISSION_STEPS", "200000"},
      {"QUENLOR_GSS_MAX_OPERATION_STEPS", "200000"},
      {"QUENLOR_GSS_MAX_REQUEST_STEPS", "2000000"},
      {"QUENLOR_ARTIFACT_MAX_DECOMPRESSED_BYTES", "1048576"},
  };
  for (const auto& [name, value] : kLimits) setenv(name, value, 0);
}

}  // namespace quenlor::fuzz
