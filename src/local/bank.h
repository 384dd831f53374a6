// The example bank: labelled example sentences, their embeddings and the
// centroids that the live classification of call sentences compares against.
//
// The store keeps one bank behind its own lock. Every function here that takes
// a bank by reference requires that lock (or a bank not yet published).
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.h"
#include "base/json.h"
#include "base/result.h"
#include "base/sqlite.h"
#include "local/embedding.h"
#include "local/example.h"

namespace korvel {

// Which speakers a centroid covers.
enum class SpeakerFilter { kMe = 0, kThem = 1, kAny = 2 };

struct CentroidKey {
  ExampleKind kind;
  SpeakerFilter filter;
  auto operator<=>(const CentroidKey&) const = default;
};

// Default-constructed: no examples, no mean, no centroids.
// Invariant after every completed operation: examples, vectors and centred
// have the same length and index i of each refers to the same example.
class ExampleBank {
 public:
  std::vector<Example> examples;            // seeds in seed order, then additions in order
  std::vector<Vector> vectors;              // embedding of each example's text
  std::vector<Vector> centred;              // each vector minus the mean, normalised
  Vector mean;                              // empty when there are no examples
  std::map<CentroidKey, Vector> centroids;  // only keys with >= 3 examples
};

// Embeds the examples' texts (no prefix) in one call and builds the bank.
// Fails with the embedding error; an empty list embeds nothing.
[[nodiscard]] Result<ExampleBank> bank_from_examples(std::vector<Example> examples, EmbeddingModel& model);

// The bank of no examples (the command-line modes); never touches a model.
ExampleBank bank_from_examples_empty();

// Builds the bank of the built-in seeds (seed_examples.h), embedding all of
// them in one call. Fails with the reader's or the embedding error.
[[nodiscard]] Result<ExampleBank> seed_examples(EmbeddingModel& model);

// Adds one example, replacing the first with the same text (byte for byte)
// and speaker, then recomputes the centroids. On an embedding error the bank
// is unchanged and the error returned.
[[nodiscard]] Status add_to_bank(ExampleBank& bank, std::string_view text, ExampleKind kind, Speaker speaker,
                                 EmbeddingModel& model);

// Recomputes mean, centred vectors and centroids from examples and vectors.
void build_centroids(ExampleBank& bank);

// Reads a row of "SELECT text, speaker, kind FROM examples ...": speaker "me"
// is me, anything else them; kind other than question/claim/promise is none.
// Fails when a column cannot be read as text.
[[nodiscard]] Result<Example> example_from_row(const Statement& row);

// The bank the store opens with: the seeds, then every stored example of the
// table `examples` in added_at order applied as add_to_bank does (one
// embedding call per row; the centroids are rebuilt once, at the end).
// The vectors are taken from `kept_file` (bank_vectors.h) when it was made
// for this model and these seeds, so that the model is not loaded; what it
// lacks is embedded and the file written again (a failed write is only
// noted by the next opening embedding again). A model that was not loaded
// before is not loaded after: one loaded to embed is dropped again.
// Requires: the caller owns `timeline` (the store is not yet published).
[[nodiscard]] Result<ExampleBank> open_bank(Db& timeline, EmbeddingModel& model,
                                            const std::filesystem::path& kept_file);

// Adds the example to `bank` (under its lock, released before the insert) and
// then records it in the table `examples` under the timeline lock; never
// holds both locks. An embedding error changes nothing; an insert error is
// returned with the example already in the bank.
[[nodiscard]] Status add_example(Guarded<ExampleBank>& bank, Guarded<Db>& timeline, EmbeddingModel& model,
                                 std::string_view text, ExampleKind kind, Speaker speaker);

// A kind as a command names it: "question" or {"question": null}. Any other
// value fails with a sentence listing the four names.
[[nodiscard]] Result<ExampleKind> parse_example_kind(const Json& value);
// A speaker as a command names it: "me" or {"me": null}, likewise "them".
[[nodiscard]] Result<Speaker> parse_speaker(const Json& value);

// --- Comparisons for the live classification (require the bank lock) ---

// The query minus the mean over min(d, q.size()) components, normalised when
// its sum of squares is > 0.
Vector centre_query(const ExampleBank& bank, const Vector& query);

// Dot product over the shorter of the two vectors.
float dot(const Vector& a, const Vector& b);

// Scores of the kinds for `speaker`, asked in the order question, claim,
// promise, none; a kind with neither (kind, speaker) nor (kind, any) centroid
// is left out. An empty bank gives an empty list.
std::vector<std::pair<ExampleKind, float>> score_kinds(const ExampleBank& bank, const Vector& centred_query,
                                                       Speaker speaker);

// Indices of all examples by decreasing dot product of their centred vector
// with the centred query (ties keep bank order).
std::vector<std::size_t> rank_examples(const ExampleBank& bank, const Vector& centred_query);

// The first example with `speaker` whose text equals `text` ignoring ASCII
// letter case; none when there is no such example.
std::optional<std::size_t> find_exact(const ExampleBank& bank, std::string_view text, Speaker speaker);

}  // namespace korvel
