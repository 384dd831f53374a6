// The words the transcript benchmarks write into sessions and ask about.
#pragma once

#include <algorithm>
#include <cmath>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace korvel::bench {

// Words with a Zipf-like spread: a few very common, a long tail of rare
// ones. Taken from /usr/share/dict/words (lower-case ASCII words of three
// letters and more, the first 30,000), or made up with the same spread when
// no dictionary is installed.
class Words {
 public:
  Words() {
    std::ifstream dict("/usr/share/dict/words");
    std::string w;
    while (std::getline(dict, w) && list_.size() < 30000) {
      if (w.size() >= 3 && std::all_of(w.begin(), w.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
        list_.push_back(w);
      }
    }
    if (list_.empty()) {
      for (int i = 0; i < 30000; ++i) list_.push_back("w" + std::to_string(i * 7919 % 100003) + "x");
    }
    std::shuffle(list_.begin(), list_.end(), std::mt19937(7));
  }
  // rank ~ exp(uniform * ln(n)): rank 0 is the most common.
  const std::string& pick(std::mt19937& rng) {
    std::uniform_real_distribution<double> u(0.0, std::log(static_cast<double>(list_.size())));
    const size_t rank = static_cast<size_t>(std::exp(u(rng))) - 1;
    return list_[std::min(rank, list_.size() - 1)];
  }
  const std::string& at(size_t rank) const { return list_[rank]; }
  size_t size() const { return list_.size(); }

 private:
  std::vector<std::string> list_;
};

// `count` words picked one after another, separated by blanks.
inline std::string sentence(Words& words, std::mt19937& rng, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += words.pick(rng);
  }
  return out;
}

}  // namespace korvel::bench
