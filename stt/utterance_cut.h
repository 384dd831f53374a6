// Where continuous sound is cut into utterances of bounded length.
#pragma once

#include <cstddef>
#include <vector>

namespace korvel::stt {

// Decides, frame by frame, when an utterance that has no pause of its own
// (continuous talk, music, a shared video) ends. The decoder's costs at the
// end of an utterance and its memory grow with the utterance's length, and no
// final result comes before it ends, so no utterance may grow without bound.
//
// The cut falls on a quiet frame: once the utterance holds `min_frames`, the
// first frame whose energy is among the quietest `quiet_share` of its frames
// so far (a gap between words, a stop) ends it; an utterance that reaches
// `max_frames` without one ends there regardless.
class UtteranceCut {
 public:
  struct Limits {
    std::size_t min_frames = 200;  // 4 s of 20 ms frames
    std::size_t max_frames = 400;  // 8 s
    double quiet_share = 0.05;
  };

  UtteranceCut() = default;
  explicit UtteranceCut(Limits limits) : limits_(limits) {}

  // A new utterance begins: the frames seen so far no longer count.
  void restart() { energies_.clear(); }

  // Takes the energy of the utterance's next frame (any monotonic measure of
  // loudness, such as its mean square in decibels). True when the utterance
  // should end after this frame; the caller then restarts.
  [[nodiscard]] bool cut_after(double energy);

  std::size_t frames() const { return energies_.size(); }

 private:
  Limits limits_;
  std::vector<double> energies_;  // of the current utterance, in order
};

// The energy measure the decoder hands to UtteranceCut: the mean square of
// `sum_of_squares` over `count` samples, in decibels, 0 for digital silence.
double frame_energy(double sum_of_squares, std::size_t count);

}  // namespace korvel::stt
