// Building the known-terms dictionary from 200,000 terms, and finding terms
// in a 20-word sentence.
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "local/dictionary.h"
#include "local/onnx_runner.h"

using namespace korvel;

namespace {

// Word-like terms of 3 to 14 letters, some of two words, some upper case.
std::vector<Term> make_terms(std::size_t count) {
  // The fixed seed and plain modulo arithmetic give the same terms on each run, so timings of
  // different runs compare like with like.
  std::mt19937 rng(42);
  std::vector<Term> terms;
  terms.reserve(count);
  auto word = [&] {
    std::string w;
    // rng() % 12 is 0 to 11, which makes the length 3 to 14.
    std::size_t length = 3 + rng() % 12;
    for (std::size_t i = 0; i < length; ++i) w += static_cast<char>('a' + rng() % 26);
    // In ASCII a capital lies 32 below its small letter; about one word in five gets a capital
    // first letter, the rest of it stays small.
    if (rng() % 5 == 0) w[0] = static_cast<char>(w[0] - 32);
    return w;
  };
  for (std::size_t i = 0; i < count; ++i) {
    std::string text = word();
    // Indexes 0, 4, 8 and so on get a second word: 50,000 of 200,000 terms.
    if (i % 4 == 0) text += " " + word();
    terms.push_back(Term{text, "ref:" + std::to_string(i), EntityKind::kSymbol});
  }
  // These two occur in the sentence that BM_FindTermsInSentence searches, so it has something to
  // find whatever the random words are.
  terms.push_back(Term{"api gateway", "repo:gw", EntityKind::kProject});
  terms.push_back(Term{"Dana", "person:dana", EntityKind::kPerson});
  return terms;
}

// Built on the first call and then shared by both benchmarks, which fetch it before their timed
// loops.
const std::vector<Term>& terms_200k() {
  static const std::vector<Term> terms = make_terms(200000);
  return terms;
}

void BM_BuildDictionary200k(benchmark::State& state) {
  const auto& terms = terms_200k();
  for (auto _ : state) {
    // The dictionary is destroyed at the end of each pass, so the time covers freeing it as well
    // as building it.
    Dictionary d = build_dictionary(terms);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_BuildDictionary200k)->Unit(benchmark::kMillisecond);

void BM_FindTermsInSentence(benchmark::State& state) {
  // The library may call this function several times with growing iteration counts; the static
  // keeps the slow build to one.
  static const Dictionary d = build_dictionary(terms_200k());
  const std::string sentence =
      "Dana said the api gateway was down again this morning and the billing export failed twice before lunch today";
  std::size_t found = 0;
  for (auto _ : state) {
    auto entities = find_terms(d, sentence);
    found = entities.size();
    benchmark::DoNotOptimize(entities);
  }
  state.counters["finds"] = static_cast<double>(found);
}
BENCHMARK(BM_FindTermsInSentence)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  korvel::switch_off_runtime_telemetry();  // before any thread starts
  benchmark::Initialize(&argc, argv);
  // Initialize takes the flags it knows out of argv, so what is left here is a mistyped or foreign
  // argument.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
