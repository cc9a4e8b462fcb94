// The terminal-DWA experiment dump; see terminal_dwa_dump.h.
#include "compiler/static_compile/terminal_dwa_dump.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <utility>

#include "quenlor/artifact/reconcile.h"
#include "quenlor/invariant/compile_failure.h"
#include "quenlor/invariant/invariant.h"
#include "quenlor/base/record.h"
#include "quenlor/weighted_automata/determinize.h"
#include "quenlor/weighted_automata/dwa_serde.h"

namespace quenlor::compiler {
namespace {

using weighted_automata::DWA;
using weighted_automata::NWA;

constexpr char kMagic[8] = {'Q', 'L', 'O', 'R', 'T', 'D', '1', '\0'};

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Lengths and counts are u32 in the file; beyond that the dump cannot say it.
std::uint32_t count32(std::size_t n) {
  if (n > 0xFFFFFFFFull) fail_compilation("serialize terminal-DWA experiment dump: a list exceeds 2^32 - 1 entries");
  return static_cast<std::uint32_t>(n);
}

void put_map(std::vector<std::uint8_t>& out, const artifact::ManyToOneIdMap& map) {
  put_u32(out, count32(map.original_to_internal.size()));
  for (std::uint32_t v : map.original_to_internal) put_u32(out, v);
  put_u32(out, count32(map.internal_to_originals.size()));
  for (const auto& members : map.internal_to_originals) {
    put_u32(out, count32(members.size()));
    for (std::uint32_t v : members) put_u32(out, v);
  }
  put_u32(out, count32(map.representative_original_ids.size()));
  for (std::uint32_t v : map.representative_original_ids) put_u32(out, v);
}

// The DWA in the plain record form, whatever the thread's placeholder switch.
std::vector<std::uint8_t> dwa_record_bytes(const DWA& dwa) {
  const bool was = weighted_automata::set_external_serde(false);
  std::vector<std::uint8_t> bytes;
  try {
    base::RecordWriter writer(bytes);
    weighted_automata::write_dwa_record(writer, dwa);
  } catch (...) {
    weighted_automata::set_external_serde(was);
    throw;
  }
  weighted_automata::set_external_serde(was);
  return bytes;
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) fail_compilation(std::string("create terminal-DWA experiment dump: ") + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      fail_compilation(std::string("write terminal-DWA experiment dump: ") + std::strerror(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) fail_compilation(std::string("write terminal-DWA experiment dump: ") + std::strerror(errno));
}

}  // namespace

std::vector<std::uint8_t> terminal_dwa_dump_bytes(const std::vector<std::string>& terminal_names,
                                                  const artifact::InternalIdMap& map, const DWA& dwa) {
  artifact::InternalIdMap explicit_map = map;
  explicit_map.materialize_deferred_vocab_singletons();
  const std::vector<std::uint8_t> record = dwa_record_bytes(dwa);
  std::vector<std::uint8_t> out;
  out.reserve(record.size() + 1024);
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  put_u32(out, count32(terminal_names.size()));
  for (const std::string& name : terminal_names) {
    put_u32(out, count32(name.size()));
    out.insert(out.end(), name.begin(), name.end());
  }
  put_map(out, explicit_map.tokenizer_states);
  put_map(out, explicit_map.vocab_tokens);
  put_u64(out, record.size());
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

void maybe_dump_terminal_dwa_experiment(const terminal_dwa::TerminalDwaFamilies& families,
                                        const std::vector<std::string>& terminal_names) {
  const std::optional<std::string> path = experiment_dump_terminal_dwa_path();
  if (!path) return;
  terminal_dwa::TerminalDwaFamilies copy;
  copy.l1 = families.l1;
  copy.l2p = families.l2p;
  copy.split_l1 = families.split_l1;
  std::vector<terminal_dwa::MappedTerminalAutomaton> list = std::move(copy).into_vec();
  if (list.empty()) return;
  const artifact::MappedArtifact<std::vector<artifact::TerminalAutomaton>> common =
      artifact::reconcile_vec(std::move(list));

  NWA nwa;
  std::vector<std::uint32_t> starts;
  for (const artifact::TerminalAutomaton& automaton : common.artifact) {
    std::vector<std::uint32_t> added;
    if (const DWA* dwa = automaton.as_dwa()) {
      added = nwa.append_with_body(dwa->to_nwa());
    } else {
      added = nwa.append_with_body(*automaton.as_nwa());
    }
    starts.insert(starts.end(), added.begin(), added.end());
  }
  nwa.set_start_states(std::move(starts));
  auto dwa = weighted_automata::determinize(nwa);
  if (!dwa) fail_compilation("terminal-DWA experiment dump union must determinize: " + dwa.error().message());

  const std::vector<std::uint8_t> bytes = terminal_dwa_dump_bytes(terminal_names, common.id_map, *dwa);
  write_file(*path, bytes);
  std::fprintf(stderr,
               "[quenlor/experiment][terminal_dwa_dump] path=%s states=%zu transitions=%zu tsids=%zu tokens=%zu "
               "bytes=%zu\n",
               path->c_str(), dwa->states.size(), static_cast<std::size_t>(dwa->num_transitions()),
               common.id_map.num_tsids(), common.id_map.num_internal_tokens(), bytes.size());
}

}  // namespace quenlor::compiler
