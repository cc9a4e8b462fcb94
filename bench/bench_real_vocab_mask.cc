// Mask time over a real 131k-token vocabulary (Mistral's Tekken file), for
// profiling the dynamic road from C++ (the Python module is stripped).
//
//   bench_real_vocab_mask TEKKEN_JSON [--grammar c|json|lines|all] [--docs N] [--steps N]
//                         [--finish-after N] [--seed N] [--save-tokens FILE] [--tokens FILE]
//                         [--repeat N] [--slow-us N]
//
// The vocabulary is read as bench_real_vocab.py reads it: ids 1000 + rank,
// bytes from base64 `token_bytes`, end token 2. The grammars and the
// sampler mirror that script: a seeded random allowed token per step, biased
// towards keyword/punctuation tokens, steered to the end after
// --finish-after steps. --save-tokens writes the tokens each grammar's run
// commits; --tokens FILE replays such a file instead of sampling (for the
// grammars it holds, narrowed by --grammar), so a change can be checked on
// exactly the same masks. The file is plain text: a line naming a grammar,
// then one line per document with its token ids separated by spaces, and so
// on for the next grammar. Per grammar the bench prints compile time, mask
// mean / p50 / p99 / p99.9 / max, the number of masks over 1 ms and a
// hash of every mask word in order (equal hashes before and after a
// change mean equal masks). --repeat replays the same token sequence again
// (fresh states) so a profiler sees more masks, and adds a line of per-step
// minimum times over the rounds (steadier on a busy machine; set
// QUENLOR_DISABLE_DYNAMIC_MASK_CACHE so that later rounds compute their
// masks instead of reusing the first round's); --slow-us lists the steps
// slower than that with the text just before them.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quenlor/grammar.h"
#include "bench_compile.h"
#include "bench_support.h"
#include "tekken_vocab.h"
#include "runtime/state/constraint_state.h"

using namespace quenlor;
using bench::load_tekken;
using bench::read_grammar;
using bench::Tekken;

namespace {

constexpr std::uint32_t kEndToken = bench::kBenchEndToken;

struct GrammarSetup {
  const char* name;
  std::string source;
  std::vector<std::string> keywords;
  std::string punctuation;
  std::string closing;
  std::vector<std::string> openers;
  std::string shutting;
  std::vector<std::string> comments;
};

std::vector<GrammarSetup> grammars() {
  return {
      {"json", read_grammar("json.lark"), {"true", "false", "null"}, "{}[],:\"-.0123456789", "\"]}:0123456789", {"{", "["}, "]}", {}},
      {"c",
       read_grammar("c_like.lark"),
       {"int", "char", "void", "long", "double", "return", "if", "else", "while"},
       "{}()[];,=+-*/%<>!&|\"0123456789",
       "\";)}*/\n",
       {"int", "char", "void", "long", "double"},
       "}",
       {"//", "/*"}},
      // One terminal, so an epsilon-free tokenizer: the flat-row road.
      {"lines", read_grammar("config_lines.lark"), {}, "= \"-0123456789\n", "\"0123456789\n", {}, "\n", {}},
  };
}

struct SplitMix64 {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
};

bool has_byte(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

std::string_view core(std::string_view text) { return !text.empty() && text[0] == ' ' ? text.substr(1) : text; }

// The sampler's token classes, as bench_real_vocab.py builds them.
struct Classes {
  std::vector<std::uint8_t> spaces, structural, closing, opening, shutting;
};

Classes token_classes(const Tekken& tekken, const GrammarSetup& g) {
  Classes c;
  for (auto* v : {&c.spaces, &c.structural, &c.closing, &c.opening, &c.shutting}) v->assign(tekken.size, 0);
  const auto is_space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == 11 || ch == 12; };
  for (const auto& [id, text] : tekken.pairs) {
    if (id >= tekken.size) continue;
    c.spaces[id] = std::all_of(text.begin(), text.end(), is_space);
    const std::string_view body = core(text);
    bool structural = !body.empty() && (std::find(g.keywords.begin(), g.keywords.end(), body) != g.keywords.end() ||
                                        std::all_of(body.begin(), body.end(), [&](char ch) { return has_byte(g.punctuation, ch); }));
    for (const std::string& opener : g.comments) structural = structural && text.find(opener) == std::string::npos;
    c.structural[id] = structural;
    c.closing[id] = text.find_first_not_of(' ') != std::string::npos &&
                    std::all_of(text.begin(), text.end(), [&](char ch) { return ch == ' ' || has_byte(g.closing, ch); });
    c.shutting[id] = std::any_of(text.begin(), text.end(), [&](char ch) { return has_byte(g.shutting, ch); });
    c.opening[id] = std::find(g.openers.begin(), g.openers.end(), body) != g.openers.end();
  }
  return c;
}

std::uint32_t pick(SplitMix64& rng, const std::vector<std::uint32_t>& allowed, int phase, double structure,
                   const Classes& c) {
  const auto among = [&](const std::vector<std::uint8_t>& cls, const std::vector<std::uint8_t>* avoid) -> std::optional<std::uint32_t> {
    std::vector<std::uint32_t> subset;
    for (const std::uint32_t t : allowed) {
      if (cls[t]) subset.push_back(t);
    }
    if (avoid != nullptr && rng.unit() < 0.8) {
      std::vector<std::uint32_t> kept;
      for (const std::uint32_t t : subset) {
        if (!(*avoid)[t]) kept.push_back(t);
      }
      if (!kept.empty()) subset = std::move(kept);
    }
    if (subset.empty()) return std::nullopt;
    return subset[rng.below(subset.size())];
  };
  if (phase == 2) {
    if (allowed[0] == kEndToken) return kEndToken;
    if (auto t = among(c.closing, nullptr)) return *t;
  }
  if (phase == 0) {
    if (auto t = among(c.opening, nullptr)) return *t;
  }
  if (rng.unit() < structure) {
    if (auto t = among(c.structural, &c.shutting)) return *t;
  }
  std::vector<std::uint32_t> visible;
  for (const std::uint32_t t : allowed) {
    if (t != kEndToken && !c.spaces[t]) visible.push_back(t);
  }
  if (visible.empty() && allowed[0] == kEndToken) return kEndToken;
  const std::vector<std::uint32_t>& pool = visible.empty() ? allowed : visible;
  return pool[rng.below(pool.size())];
}

// Token files, per grammar name: the documents, each the token ids it commits.
using TokenFile = std::map<std::string, std::vector<std::vector<std::uint32_t>>>;

// Reads a file --save-tokens wrote. A malformed file stops the bench with its
// line number; the replay itself still checks each token against its mask.
TokenFile read_tokens(const std::string& path, const std::vector<GrammarSetup>& setups, std::uint32_t vocab_size) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  TokenFile file;
  std::string grammar;
  std::vector<std::vector<std::uint32_t>>* docs = nullptr;
  std::string line;
  std::size_t number = 0;
  const auto fail = [&](const std::string& message) {
    throw std::runtime_error(path + ":" + std::to_string(number) + ": " + message);
  };
  const auto end_section = [&]() {
    if (docs != nullptr && docs->empty()) fail("grammar '" + grammar + "' has no token lines");
  };
  while (std::getline(in, line)) {
    ++number;
    std::istringstream words(line);
    std::string word;
    if (!(words >> word)) continue;  // blank
    if (word[0] < '0' || word[0] > '9') {
      std::string rest;
      if (words >> rest) fail("expected a grammar name alone on its line, got '" + line + "'");
      if (std::none_of(setups.begin(), setups.end(), [&](const GrammarSetup& g) { return word == g.name; })) {
        fail("unknown grammar '" + word + "'");
      }
      end_section();
      if (file.count(word) != 0) fail("grammar '" + word + "' appears twice");
      grammar = word;
      docs = &file[word];
      continue;
    }
    if (docs == nullptr) fail("token ids before the first grammar name line");
    std::vector<std::uint32_t> doc;
    do {
      std::uint32_t id = 0;
      const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), id);
      if (error != std::errc() || end != word.data() + word.size()) fail("'" + word + "' is not a token id");
      if (id >= vocab_size) fail("token id " + word + " outside the vocabulary of " + std::to_string(vocab_size));
      if (!doc.empty() && doc.back() == kEndToken) fail("token ids after the end token");
      doc.push_back(id);
    } while (words >> word);
    docs->push_back(std::move(doc));
  }
  if (in.bad()) throw std::runtime_error("cannot read " + path);
  end_section();
  if (file.empty()) throw std::runtime_error(path + ": no grammar name line");
  return file;
}

using Clock = std::chrono::steady_clock;

double us_since(Clock::time_point t0) { return std::chrono::duration<double, std::micro>(Clock::now() - t0).count(); }

struct Args {
  std::string tekken;
  std::string grammar = "all";
  int docs = 2;
  int steps = 120;
  int finish_after = 100;
  std::uint64_t seed = 1;
  double structure = 0.7;
  std::string save_tokens;
  std::string tokens;
  int repeat = 1;
  double slow_us = 0;
};

std::string printable(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    if (ch == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(ch) < 32) {
      out += '?';
    } else {
      out += ch;
    }
  }
  return out;
}

int run(const Args& args, const Tekken& tekken, const vocab::Vocab& vocab, const GrammarSetup& g,
        const std::vector<std::vector<std::uint32_t>>* replay, std::vector<std::vector<std::uint32_t>>& chosen) {
  std::vector<const std::string*> bytes_of(tekken.size, nullptr);
  for (const auto& [id, text] : tekken.pairs) {
    if (id < tekken.size) bytes_of[id] = &text;
  }
  const Clock::time_point t0 = Clock::now();
  std::optional<runtime::Constraint> compiled = bench::compile_fast_build(g.source, vocab, g.name);
  if (!compiled) return 1;
  const double compile_ms = us_since(t0) / 1000;
  const auto constraint = std::make_shared<const runtime::Constraint>(std::move(*compiled));
  const Classes classes = token_classes(tekken, g);
  const std::size_t words = runtime::mask_len(*constraint);

  std::vector<double> times;
  std::vector<double> best;  // per step, the fastest over the rounds
  // FNV-1a over the mask words. The start value is not the textbook offset
  // basis; it stays as it is so that hashes of earlier runs still compare.
  std::uint64_t hash = 1469598103934665603ull;
  std::size_t slow = 0;
  for (int round = 0; round < args.repeat; ++round) {
    SplitMix64 rng{args.seed};
    std::size_t index = 0;
    const std::size_t docs = replay != nullptr ? replay->size() : static_cast<std::size_t>(args.docs);
    for (std::size_t doc = 0; doc < docs; ++doc) {
      runtime::ConstraintState state = runtime::start_dynamic(constraint);
      std::string text;
      std::vector<std::uint32_t> sequence;
      const std::size_t steps = replay != nullptr ? (*replay)[doc].size() : static_cast<std::size_t>(args.steps);
      for (std::size_t step = 0; step < steps; ++step) {
        std::vector<std::uint32_t> mask(words, 0);
        const Clock::time_point t = Clock::now();
        if (std::optional<Error> error = state.fill_mask(mask)) {
          std::printf("%s: fill_mask failed: %s\n", g.name, error->display().c_str());
          return 1;
        }
        const double us = us_since(t);
        times.push_back(us);
        if (round == 0) {
          best.push_back(us);
        } else if (index < best.size()) {
          best[index] = std::min(best[index], us);
        }
        ++index;
        slow += us > 1000 ? 1 : 0;
        for (const std::uint32_t w : mask) hash = (hash ^ w) * 1099511628211ull;
        std::vector<std::uint32_t> allowed;
        for (std::size_t i = 0; i < words; ++i) {
          for (std::uint32_t bits = mask[i]; bits != 0; bits &= bits - 1) {
            allowed.push_back(static_cast<std::uint32_t>(i * 32 + __builtin_ctz(bits)));
          }
        }
        if (args.slow_us > 0 && us > args.slow_us && round == 0) {
          const std::string tail = text.size() > 60 ? text.substr(text.size() - 60) : text;
          std::printf("  %s doc %zu step %zu: %.0f us, %zu allowed, after '%s'\n", g.name, doc, step, us,
                      allowed.size(), printable(tail).c_str());
        }
        std::uint32_t token = 0;
        if (replay != nullptr) {
          token = (*replay)[doc][step];
          if (!std::binary_search(allowed.begin(), allowed.end(), token)) {
            std::printf("%s: replayed token %u not allowed at doc %zu step %zu\n", g.name, token, doc, step);
            return 1;
          }
        } else {
          if (allowed.empty()) {
            std::printf("%s: empty mask at doc %zu step %zu\n", g.name, doc, step);
            return 1;
          }
          const int phase = step == 0 ? 0 : static_cast<int>(step) >= args.finish_after ? 2 : 1;
          token = pick(rng, allowed, phase, args.structure, classes);
        }
        if (std::optional<Error> error = state.commit_token(token)) {
          std::printf("%s: commit_token(%u) failed: %s\n", g.name, token, error->display().c_str());
          return 1;
        }
        sequence.push_back(token);
        if (token == kEndToken) break;
        if (token < bytes_of.size() && bytes_of[token] != nullptr) text += *bytes_of[token];
      }
      if (round == 0) chosen.push_back(std::move(sequence));
    }
  }
  const auto print = [&](const char* label, std::vector<double> sorted, std::size_t over) {
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (const double t : sorted) sum += t;
    const auto pct = [&](double p) {
      return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
    };
    std::printf(
        "%-5s %s compile=%.1fms masks=%zu mean=%.1fus p50=%.1fus p99=%.1fus p99.9=%.1fus max=%.1fus over1ms=%zu "
        "hash=%016llx\n",
        g.name, label, compile_ms, sorted.size(), sum / sorted.size(), pct(0.5), pct(0.99), pct(0.999), sorted.back(),
        over, static_cast<unsigned long long>(hash));
  };
  print("all", times, slow);
  if (args.repeat > 1) {
    const std::size_t over = static_cast<std::size_t>(std::count_if(best.begin(), best.end(), [](double t) { return t > 1000; }));
    print("best-of-rounds", best, over);
  }
  return 0;
}

int run_all(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(a + " needs a value");
      return argv[++i];
    };
    try {
      if (a == "--grammar") {
        args.grammar = value();
      } else if (a == "--docs") {
        args.docs = std::stoi(value());
      } else if (a == "--steps") {
        args.steps = std::stoi(value());
      } else if (a == "--finish-after") {
        args.finish_after = std::stoi(value());
      } else if (a == "--seed") {
        args.seed = std::stoull(value());
      } else if (a == "--save-tokens") {
        args.save_tokens = value();
      } else if (a == "--tokens") {
        args.tokens = value();
      } else if (a == "--repeat") {
        args.repeat = std::stoi(value());
      } else if (a == "--slow-us") {
        args.slow_us = std::stod(value());
      } else if (args.tekken.empty() && a.rfind("--", 0) != 0) {
        args.tekken = a;
      } else {
        throw std::runtime_error("unknown argument " + a);
      }
    } catch (const std::logic_error&) {  // std::stoi and friends
      throw std::runtime_error("bad value for " + a);
    }
  }
  if (args.tekken.empty()) {
    throw std::runtime_error(std::string("usage: ") + argv[0] +
                             " TEKKEN_JSON [--grammar c|json|lines|all] [--docs N] [--steps N] ...");
  }
  const std::vector<GrammarSetup> setups = grammars();
  if (args.grammar != "all" &&
      std::none_of(setups.begin(), setups.end(), [&](const GrammarSetup& g) { return args.grammar == g.name; })) {
    throw std::runtime_error("unknown grammar '" + args.grammar + "'");
  }
  const Tekken tekken = load_tekken(args.tekken);
  const vocab::Vocab vocab = vocab::Vocab::create(tekken.pairs);
  TokenFile replay;
  if (!args.tokens.empty()) {
    replay = read_tokens(args.tokens, setups, tekken.size);
    if (args.grammar != "all" && replay.count(args.grammar) == 0) {
      throw std::runtime_error(args.tokens + " holds no tokens for grammar '" + args.grammar + "'");
    }
  }
  std::ofstream save;
  if (!args.save_tokens.empty()) {
    save.open(args.save_tokens);
    if (!save) throw std::runtime_error("cannot write " + args.save_tokens);
  }
  int status = 0;
  for (const GrammarSetup& g : setups) {
    if (args.grammar != "all" && args.grammar != g.name) continue;
    if (!args.tokens.empty() && replay.count(g.name) == 0) continue;
    std::vector<std::vector<std::uint32_t>> chosen;
    status |= run(args, tekken, vocab, g, args.tokens.empty() ? nullptr : &replay[g.name], chosen);
    if (!save.is_open() || chosen.empty()) continue;
    save << g.name << "\n";
    for (const auto& doc : chosen) {
      for (std::size_t i = 0; i < doc.size(); ++i) save << (i ? " " : "") << doc[i];
      save << "\n";
    }
  }
  if (save.is_open()) {
    save.close();
    if (save.fail()) throw std::runtime_error("cannot write " + args.save_tokens);
  }
  return status;
}

}  // namespace

// Bad arguments and files end the bench with a message, never an abort.
int main(int argc, char** argv) {
  try {
    return run_all(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_real_vocab_mask: %s\n", e.what());
    return 2;
  }
}
