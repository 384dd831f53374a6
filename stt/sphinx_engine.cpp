#include "stt/sphinx_engine.h"

#include <dlfcn.h>
#include <pocketsphinx.h>
#include <sphinxbase/ckd_alloc.h>
#include <sphinxbase/err.h>
#include <sphinxbase/feat.h>
#include <sphinxbase/ngram_model.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "stt/utterance_cut.h"

namespace korvel::stt {
namespace {

constexpr char kDefaultModelDir[] = "/usr/share/pocketsphinx/model/en-us";

// The decoder feeds its voice detector in steps this small, so that speech
// cannot stop and start again unseen within one step (its hang-over is far
// longer than 20 ms). Steps are aligned to the stream: whatever the slicing
// of the input, each 20 ms frame of it ends a step, where the utterance may
// be cut, so the same audio is always cut at the same places.
constexpr std::size_t kStepSamples = 320;
// Volatile results are looked for after this much new speech (100 ms).
constexpr std::int64_t kHypothesisEvery = kSampleRate / 10;

struct DecoderDeleter {
  void operator()(ps_decoder_t* ps) const { ps_free(ps); }
};
struct ConfigDeleter {
  void operator()(cmd_ln_t* config) const { cmd_ln_free_r(config); }
};
using DecoderPtr = std::unique_ptr<ps_decoder_t, DecoderDeleter>;
using ConfigPtr = std::unique_ptr<cmd_ln_t, ConfigDeleter>;

// Filler entries of the model's noise dictionary and sentence marks:
// <s>, </s>, <sil>, [NOISE], [SPEECH].
bool is_filler(const char* word) { return word == nullptr || word[0] == '<' || word[0] == '['; }

ConfigPtr make_config(const std::filesystem::path& dir) {
  const std::string hmm = (dir / "en-us").string();
  const std::string lm = (dir / "en-us.lm.bin").string();
  const std::string dict = (dir / "cmudict-en-us.dict").string();
  // Dither keeps digital silence (all zeros) from ruining the features; a
  // fixed seed keeps runs repeatable.
  // The second (flat-lexicon) pass runs over the whole utterance once it has
  // ended: it cost about 70 ms per second of utterance, paid when the input
  // closes, and measured no gain in accuracy on our speech. The lattice pass
  // that follows the first one stays: without it the word error rate rose by
  // about 7 points. The cap on active models per frame bounds the cost of
  // sound that keeps many words alive (music cost 0.5 of a core without it)
  // and measured no loss either.
  return ConfigPtr(cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", hmm.c_str(), "-lm", lm.c_str(), "-dict", dict.c_str(),
                               "-logfn", "/dev/null", "-dither", "yes", "-seed", "1", "-fwdflat", "no", "-maxhmmpf",
                               "5000", nullptr));
}

class SphinxEngine final : public SpeechEngine {
 public:
  SphinxEngine(ConfigPtr config, DecoderPtr decoder) : config_(std::move(config)), ps_(std::move(decoder)) {
    samples_per_frame_ = kSampleRate / std::max(1, int(cmd_ln_int32_r(config_.get(), "-frate")));
  }

  Result<std::vector<EngineResult>> accept(std::span<const std::int16_t> samples) override;
  Result<std::vector<EngineResult>> finish() override;

  [[nodiscard]] Result<void> start() { return check(ps_start_utt(ps_.get()), "start"); }

 private:
  Result<void> check(int status, const char* what) const {
    if (status >= 0) return {};
    return std::unexpected(Error{std::string("pocketsphinx: the decoder could not ") + what});
  }
  Result<void> step(std::span<const std::int16_t> samples, std::vector<EngineResult>& out);
  Result<void> end_utterance(bool restart, std::vector<EngineResult>& out);
  void look_for_volatile(std::vector<EngineResult>& out);
  std::optional<EngineResult> current(bool final) const;

  ConfigPtr config_;
  DecoderPtr ps_;
  int samples_per_frame_ = 160;
  std::int64_t received_ = 0;   // samples taken so far: the time base
  bool speech_ = false;         // the voice detector heard speech in this utterance
  UtteranceCut cut_;            // bounds the utterance while speech_ lasts
  double frame_squares_ = 0;    // sum of squares of the current 20 ms frame so far
  std::int64_t last_look_ = 0;  // received_ when the hypothesis was last read
  std::string last_volatile_;   // text of the last volatile result of this utterance
};

Result<std::vector<EngineResult>> SphinxEngine::accept(std::span<const std::int16_t> samples) {
  std::vector<EngineResult> out;
  while (!samples.empty()) {
    std::size_t room = kStepSamples - std::size_t(received_ % std::int64_t(kStepSamples));
    std::size_t n = std::min(samples.size(), room);
    if (auto stepped = step(samples.first(n), out); !stepped) return std::unexpected(stepped.error());
    samples = samples.subspan(n);
  }
  return out;
}

Result<void> SphinxEngine::step(std::span<const std::int16_t> samples, std::vector<EngineResult>& out) {
  int status = ps_process_raw(ps_.get(), samples.data(), samples.size(), FALSE, FALSE);
  if (auto ok = check(status, "process audio"); !ok) return ok;
  received_ += static_cast<std::int64_t>(samples.size());
  for (std::int16_t sample : samples) frame_squares_ += double(sample) * double(sample);
  const bool frame_done = received_ % std::int64_t(kStepSamples) == 0;
  const double energy = frame_energy(frame_squares_, kStepSamples);
  if (frame_done) frame_squares_ = 0;

  bool in_speech = ps_get_in_speech(ps_.get()) != 0;
  if (in_speech && !speech_) {
    speech_ = true;
    last_look_ = received_;
    cut_.restart();
  }
  if (!in_speech && speech_) return end_utterance(true, out);
  // Continuous sound: end the utterance at a quiet frame, and start the next
  // one at once, so that final results keep coming and the end of input
  // never waits for a long utterance to be searched.
  if (speech_ && frame_done && cut_.cut_after(energy)) return end_utterance(true, out);
  if (speech_ && received_ - last_look_ >= kHypothesisEvery) look_for_volatile(out);
  return {};
}

void SphinxEngine::look_for_volatile(std::vector<EngineResult>& out) {
  last_look_ = received_;
  std::optional<EngineResult> result = current(false);
  if (!result || result->text == last_volatile_) return;  // nothing new to say
  last_volatile_ = result->text;
  out.push_back(std::move(*result));
}

// Each utterance holds one stretch of speech, or a piece of one cut by
// UtteranceCut: the decoder numbers the frames of a stretch from where it
// began in the stream, which keeps the times true only while an utterance
// never spans a pause.
Result<void> SphinxEngine::end_utterance(bool restart, std::vector<EngineResult>& out) {
  // An utterance that turns out empty (the detector's warm-up, a noise) would
  // still teach the decoder its cepstral mean; keep the one learnt from speech.
  cmn_t* cmn = ps_get_feat(ps_.get())->cmn_struct;
  std::vector<mfcc_t> mean(cmn != nullptr ? cmn->veclen : 0);
  if (cmn != nullptr) cmn_live_get(cmn, mean.data());
  if (auto ok = check(ps_end_utt(ps_.get()), "end an utterance"); !ok) return ok;
  std::optional<EngineResult> result = current(true);
  if (result && speech_)
    out.push_back(std::move(*result));
  else if (cmn != nullptr)
    cmn_live_set(cmn, mean.data());
  speech_ = false;
  last_volatile_.clear();
  if (!restart) return {};
  return start();
}

std::optional<EngineResult> SphinxEngine::current(bool final) const {
  const char* hyp = ps_get_hyp(ps_.get(), nullptr);
  if (hyp == nullptr || hyp[0] == '\0') return std::nullopt;
  EngineResult result{hyp, final, -1, -1};
  for (ps_seg_t* seg = ps_seg_iter(ps_.get()); seg != nullptr; seg = ps_seg_next(seg)) {
    if (is_filler(ps_seg_word(seg))) continue;
    int first = 0, last = 0;
    ps_seg_frames(seg, &first, &last);
    if (result.start_sample < 0) result.start_sample = std::int64_t(first) * samples_per_frame_;
    result.end_sample = (std::int64_t(last) + 1) * samples_per_frame_;
  }
  // Times never leave the audio received, nor run backwards.
  result.end_sample = std::clamp<std::int64_t>(result.end_sample, 0, received_);
  result.start_sample = std::clamp<std::int64_t>(result.start_sample, 0, result.end_sample);
  return result;
}

Result<std::vector<EngineResult>> SphinxEngine::finish() {
  std::vector<EngineResult> out;
  if (auto ended = end_utterance(false, out); !ended) return std::unexpected(ended.error());
  return out;
}

// How many words of the language model the dictionary cannot pronounce. A
// dictionary cut short or overwritten loads without complaint (its bad lines
// are skipped), and leaves the decoder deaf to every word it lost.
Result<std::size_t> unpronounceable_words(ps_decoder_t* ps) {
  // The decoder's model is a set that knows only the words the dictionary
  // has; the model inside it keeps the whole vocabulary of the file.
  ngram_model_t* set = ps_get_lm(ps, ps_get_search(ps));
  if (set == nullptr) return std::unexpected(Error{"pocketsphinx: the decoder has no language model"});
  std::size_t missing = 0;
  for (ngram_model_set_iter_t* it = ngram_model_set_iter(set); it != nullptr;
       it = ngram_model_set_iter_next(it)) {  // frees the iterator after the last model
    const char* name = nullptr;
    ngram_model_t* lm = ngram_model_set_iter_model(it, &name);
    const std::int32_t words = std::int32_t(ngram_model_get_counts(lm)[0]);
    for (std::int32_t wid = 0; wid < words; ++wid) {
      const char* word = ngram_word(lm, wid);
      char* phones = word != nullptr ? ps_lookup_word(ps, word) : nullptr;
      if (phones == nullptr) ++missing;
      ckd_free(phones);
    }
  }
  return missing;
}

}  // namespace

std::filesystem::path model_dir() {
  const char* dir = std::getenv("KORVEL_STT_MODEL_DIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  return kDefaultModelDir;
}

bool model_present(const std::filesystem::path& dir) {
  std::error_code ec;  // an unreadable entry counts as missing
  return std::filesystem::is_directory(dir / "en-us", ec) &&
         std::filesystem::is_regular_file(dir / "en-us" / "mdef", ec) &&
         std::filesystem::is_regular_file(dir / "en-us.lm.bin", ec) &&
         std::filesystem::is_regular_file(dir / "cmudict-en-us.dict", ec);
}

std::vector<std::filesystem::path> engine_files(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;  // an unreadable folder adds nothing
  for (const auto& entry : std::filesystem::directory_iterator(dir / "en-us", ec)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  files.push_back(dir / "en-us.lm.bin");
  files.push_back(dir / "cmudict-en-us.dict");
  Dl_info library{};
  if (::dladdr(reinterpret_cast<void*>(&ps_init), &library) != 0 && library.dli_fname != nullptr) {
    files.emplace_back(library.dli_fname);
  }
  return files;
}

Result<std::unique_ptr<SpeechEngine>> open_sphinx_engine(const std::filesystem::path& dir) {
  err_set_logfp(nullptr);  // nothing may reach standard error, even before -logfn applies
  ConfigPtr config = make_config(dir);
  if (!config) return std::unexpected(Error{"pocketsphinx: the decoder settings were refused"});
  DecoderPtr decoder(ps_init(config.get()));
  if (!decoder)
    return std::unexpected(Error{"pocketsphinx: the decoder did not start with the model in " + dir.string()});
  // The run needs every word of the language model: a damaged dictionary must
  // fail here, and so fail the availability check, not give a deaf run.
  auto missing = unpronounceable_words(decoder.get());
  if (!missing) return std::unexpected(missing.error());
  if (*missing > 0)
    return std::unexpected(Error{"pocketsphinx: the dictionary in " + dir.string() + " has no pronunciation for " +
                                 std::to_string(*missing) + " words of the language model"});
  auto engine = std::make_unique<SphinxEngine>(std::move(config), std::move(decoder));
  if (auto started = engine->start(); !started) return std::unexpected(started.error());
  return engine;
}

}  // namespace korvel::stt
