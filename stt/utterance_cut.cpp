#include "stt/utterance_cut.h"

#include <algorithm>
#include <cmath>

namespace korvel::stt {

bool UtteranceCut::cut_after(double energy) {
  energies_.push_back(energy);
  const std::size_t n = energies_.size();
  if (n >= limits_.max_frames) return true;
  if (n < limits_.min_frames) return false;
  // The quiet threshold of this utterance: what its quietest share of frames
  // reach. Its own loudness sets it, so a loud room and a soft voice cut alike.
  std::vector<double> sorted = energies_;
  auto at = sorted.begin() + std::ptrdiff_t(double(n - 1) * limits_.quiet_share);
  std::nth_element(sorted.begin(), at, sorted.end());
  return energy <= *at;
}

double frame_energy(double sum_of_squares, std::size_t count) {
  if (count == 0) return 0;
  return 10 * std::log10(sum_of_squares / double(count) + 1);
}

}  // namespace korvel::stt
