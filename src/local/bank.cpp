/*
 * Turns labelled example sentences into centred, unit-length vectors and one centroid per kind and
 * speaker group, then measures queries against them. Building or adding changes examples and
 * vectors first and ends in build_centroids, which derives the mean, the centred copies and the
 * centroids from those two lists. A query has to pass through centre_query before score_kinds or
 * rank_examples, so that it is shifted by the same mean as the bank. open_bank replays the stored
 * rows over the built-in seeds and reuses kept vectors where it can; add_example feeds the bank
 * first and the table second.
 */
#include "local/bank.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "local/bank_vectors.h"
#include "local/seed_examples.h"

namespace korvel {
namespace {

// score_kinds reports its scores in this order. A kind left out here would get no centroid and no
// score, and parse_example_kind would refuse its name.
constexpr std::array<ExampleKind, 4> kKinds = {ExampleKind::kQuestion, ExampleKind::kClaim, ExampleKind::kPromise,
                                               ExampleKind::kNone};
constexpr std::array<SpeakerFilter, 3> kFilters = {SpeakerFilter::kAny, SpeakerFilter::kMe, SpeakerFilter::kThem};
// With two examples by kMe and one by kThem, a kind gets only its kAny centroid: 2 and 1 fall
// short, 3 does not.
constexpr std::size_t kMinCentroidExamples = 3;

// Divides by the Euclidean length when the sum of squares is > 0; a zero
// vector stays zero.
void normalise(Vector& v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  // A bank's only example equals the mean and centres to all zeros. Dividing that by a length of 0
  // would give NaN, which would spread into the centroids and upset the sort in rank_examples.
  // Otherwise {3, 4} has s = 25 and n = 5 and becomes {0.6, 0.8}.
  if (s > 0.0f) {
    float n = std::sqrt(s);
    for (float& x : v) x /= n;
  }
}

Vector centred_copy(const Vector& v, const Vector& mean) {
  // An empty bank has an empty mean, so the copy is empty too and its dot product with anything is
  // 0.
  std::size_t n = std::min(mean.size(), v.size());
  Vector c(n);
  for (std::size_t i = 0; i < n; ++i) c[i] = v[i] - mean[i];
  normalise(c);
  return c;
}

bool matches(const Example& e, ExampleKind kind, SpeakerFilter filter) {
  if (e.kind != kind) return false;
  // The casts compare bare numbers, so the values of Speaker have to agree with kMe = 0 and kThem
  // = 1 of SpeakerFilter; renumbering one enum alone would put examples under the wrong speaker's
  // centroid.
  return filter == SpeakerFilter::kAny || static_cast<int>(e.speaker) == static_cast<int>(filter);
}

void compute_mean(ExampleBank& bank) {
  std::size_t n = bank.vectors.size();
  // The first vector sets the dimension for the whole bank: longer vectors are cut to it and
  // shorter ones add nothing to the remaining components. The test for n == 0 keeps front() off an
  // empty list.
  std::size_t d = n == 0 ? 0 : bank.vectors.front().size();
  bank.mean.assign(d, 0.0f);
  const float count = static_cast<float>(n);
  for (const Vector& v : bank.vectors) {
    std::size_t m = std::min(d, v.size());
    // Each share is divided before it is added, so no second pass is needed: {1, 3} and {3, 5}
    // give 0.5 + 1.5 = 2 and 1.5 + 2.5 = 4.
    for (std::size_t i = 0; i < m; ++i) bank.mean[i] += v[i] / count;
  }
}

// Sums the centred vectors of the matching examples. The sum is not divided by the count, because
// normalise removes the scale anyway and only the direction matters to dot.
void compute_centroid(ExampleBank& bank, ExampleKind kind, SpeakerFilter filter) {
  std::size_t limit = std::min(bank.examples.size(), bank.centred.size());
  std::size_t d = bank.mean.size();
  Vector total(d, 0.0f);
  std::size_t count = 0;
  for (std::size_t k = 0; k < limit; ++k) {
    if (!matches(bank.examples[k], kind, filter)) continue;
    ++count;
    const Vector& c = bank.centred[k];
    for (std::size_t i = 0; i < std::min(d, c.size()); ++i) total[i] += c[i];
  }
  // Leaving without an entry means "no centroid" to score_kinds only because build_centroids
  // emptied the map beforehand; an old centroid would otherwise survive.
  if (count < kMinCentroidExamples) return;
  normalise(total);
  bank.centroids[CentroidKey{kind, filter}] = std::move(total);
}

// Folds only A to Z, so 'K' equals 'k', while the bytes of accented letters in UTF-8 have to match
// exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Puts one embedded example into the bank, replacing the first with the same
// text and speaker; the caller rebuilds the centroids.
void place_example(ExampleBank& bank, Example example, Vector vector) {
  for (std::size_t i = 0; i < bank.examples.size(); ++i) {
    if (bank.examples[i].text == example.text && bank.examples[i].speaker == example.speaker) {
      // The replacement is appended, not put in the old place: a, b, c with a added again becomes
      // b, c, a. The same index must leave both lists, or later examples would be paired with
      // their neighbour's vector.
      bank.examples.erase(bank.examples.begin() + static_cast<std::ptrdiff_t>(i));
      if (i < bank.vectors.size()) bank.vectors.erase(bank.vectors.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  bank.examples.push_back(std::move(example));
  bank.vectors.push_back(std::move(vector));
}

// A name given as "name" or as {"name": null}.
std::optional<std::string> enum_name(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  // The size is tested before begin() is read, since an empty object has no first member.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) return value.begin().key();
  return std::nullopt;
}

}  // namespace

Result<ExampleBank> bank_from_examples(std::vector<Example> examples, EmbeddingModel& model) {
  std::vector<std::string> texts;
  texts.reserve(examples.size());
  for (const Example& e : examples) texts.push_back(e.text);
  auto vectors = embed_texts(model, texts);
  if (!vectors) return std::unexpected(vectors.error());
  // Checked before anything is paired, because examples and vectors are linked by index alone.
  if (vectors->size() != examples.size()) return fail("example bank: the model gave a wrong number of vectors");
  ExampleBank bank;
  bank.examples = std::move(examples);
  bank.vectors = std::move(*vectors);
  build_centroids(bank);
  return bank;
}

ExampleBank bank_from_examples_empty() { return ExampleBank{}; }

Status add_to_bank(ExampleBank& bank, std::string_view text, ExampleKind kind, Speaker speaker, EmbeddingModel& model) {
  // Embedding comes first because it is the only step here that reports failure; the bank is
  // touched only once the vector is at hand.
  auto vector = embed_one(model, "", text);
  if (!vector) return std::unexpected(vector.error());
  place_example(bank, Example{std::string(text), speaker, kind}, std::move(*vector));
  build_centroids(bank);
  return {};
}

// One added vector shifts the mean and so makes every centred copy stale, which is why all is
// rebuilt. The order is fixed: the copies need the mean, and the centroids need the copies.
void build_centroids(ExampleBank& bank) {
  bank.centroids.clear();
  compute_mean(bank);
  bank.centred.clear();
  bank.centred.reserve(bank.vectors.size());
  for (const Vector& v : bank.vectors) bank.centred.push_back(centred_copy(v, bank.mean));
  for (ExampleKind kind : kKinds)
    for (SpeakerFilter filter : kFilters) compute_centroid(bank, kind, filter);
}

Result<Example> example_from_row(const Statement& row) {
  for (int column = 0; column < 3; ++column) {
    // Only a TEXT value reads as text: NULL, numbers and blobs fail the read.
    if (row.column_type(column) != ColumnType::kText)
      return fail("examples: column " + std::to_string(column) + " is not text");
  }
  Example e;
  e.text = row.text(0);
  e.speaker = row.text(1) == "me" ? Speaker::kMe : Speaker::kThem;
  std::string kind = row.text(2);
  e.kind = kind == "question"  ? ExampleKind::kQuestion
           : kind == "claim"   ? ExampleKind::kClaim
           : kind == "promise" ? ExampleKind::kPromise
                               : ExampleKind::kNone;
  return e;
}

// Embeds the seeds on every call; open_bank is the path that consults the kept file.
Result<ExampleBank> seed_examples(EmbeddingModel& model) {
  auto examples = parse_examples(seed_examples_text());
  if (!examples) return std::unexpected(examples.error());
  return bank_from_examples(std::move(*examples), model);
}

namespace {

Result<std::vector<Example>> read_stored_examples(Db& timeline) {
  // The order decides which label wins: place_example lets a later row replace an earlier one, so
  // "ok" by me stored as claim and then as none ends up as none.
  auto stmt = timeline.prepare("SELECT text, speaker, kind FROM examples ORDER BY added_at");
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<Example> stored;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto example = example_from_row(*stmt);
    // One unreadable row fails the whole list, and open_bank with it.
    if (!example) return std::unexpected(example.error());
    stored.push_back(std::move(*example));
  }
  return stored;
}

// The seeds' vectors as kept, when they are; otherwise embedded now.
Result<std::vector<Vector>> seed_vectors(const std::vector<Example>& seeds, const KeptBankVectors* kept,
                                         EmbeddingModel& model) {
  // Comparing the counts is enough here, since read_bank_vectors has already matched a key that
  // includes a digest of the seed text.
  if (kept != nullptr && kept->seeds.size() == seeds.size()) return kept->seeds;
  std::vector<std::string> texts;
  texts.reserve(seeds.size());
  for (const Example& e : seeds) texts.push_back(e.text);
  return embed_texts(model, texts);
}

}  // namespace

Result<ExampleBank> open_bank(Db& timeline, EmbeddingModel& model, const std::filesystem::path& kept_file) {
  auto seeds = parse_examples(seed_examples_text());
  if (!seeds) return std::unexpected(seeds.error());
  // Asked before any embedding, which may load the model; asked later, it could no longer tell who
  // loaded it.
  const bool loaded_before = model.loaded();
  // Only what the current model and seeds would give is taken from the file.
  const auto identity = model.identity();
  std::optional<KeptBankVectors> kept;
  if (identity) {
    auto read = read_bank_vectors(kept_file, bank_vectors_key(*identity));
    if (read) kept = std::move(*read);  // missing, damaged or stale: computed afresh below
  }
  bool changed = !kept;
  auto vectors = seed_vectors(*seeds, kept ? &*kept : nullptr, model);
  if (!vectors) return std::unexpected(vectors.error());
  if (vectors->size() != seeds->size()) return fail("example bank: the model gave a wrong number of vectors");
  auto stored = read_stored_examples(timeline);
  if (!stored) return std::unexpected(stored.error());
  // Takes a copy of the seed vectors before they are moved into the bank. The key stays open until
  // the write, when the model's identity is asked again.
  KeptBankVectors fresh{.key = "", .seeds = *vectors, .singles = {}};
  ExampleBank bank;
  bank.examples = std::move(*seeds);
  bank.vectors = std::move(*vectors);
  // Each stored example embedded on its own, as add_to_bank did when it was
  // added: a batched run gives the same vectors only up to float rounding.
  // The centroids depend only on the final examples and vectors, so they are
  // computed once at the end.
  for (Example& example : *stored) {
    const Vector* known = nullptr;
    // kept is tested twice: first so that an absent value is not dereferenced, then so that an
    // iterator of fresh is never compared with the end of kept.
    if (auto it = kept ? kept->singles.find(example.text) : fresh.singles.end(); kept && it != kept->singles.end())
      known = &it->second;
    Result<Vector> vector = known != nullptr ? Result<Vector>(*known) : embed_one(model, "", example.text);
    if (!vector) return std::unexpected(vector.error());
    // Marks the file for rewriting when a vector had to be computed. If five texts were kept and
    // four known ones remain, this stays false and the size comparison after the loop notices the
    // loss.
    changed = changed || known == nullptr;
    // Stored under the text alone, without the speaker, and copied because the next line moves the
    // vector into the bank.
    fresh.singles.emplace(example.text, *vector);
    place_example(bank, std::move(example), std::move(*vector));
  }
  build_centroids(bank);
  // Kept under the identity of the model that made them: on a first run
  // that model was downloaded just now, so its identity is asked again.
  if (kept && fresh.singles.size() != kept->singles.size()) changed = true;  // a correction's row went
  if (auto now = model.identity(); changed && now) {
    fresh.key = bank_vectors_key(*now);
    (void)write_bank_vectors(kept_file, fresh);  // not kept: the next opening embeds again
  }
  // A model loaded only to embed the bank (a first start) is not kept for
  // the rest of the session: the next search or import loads it again.
  if (!loaded_before) model.unload();
  return bank;
}

Status add_example(Guarded<ExampleBank>& bank, Guarded<Db>& timeline, EmbeddingModel& model, std::string_view text,
                   ExampleKind kind, Speaker speaker) {
  {
    auto locked = bank.lock();
    if (!locked) return std::unexpected(locked.error());
    auto added = add_to_bank(**locked, text, kind, speaker, model);
    // Returning before the insert keeps the table from recording an example that the bank never
    // took.
    if (!added) return added;
  }  // the bank lock is released before the timeline lock is taken
  auto db = timeline.lock();
  if (!db) return std::unexpected(db.error());
  // datetime('now') yields UTC text with the largest unit first, so the ORDER BY in
  // read_stored_examples sorts by time.
  return (*db)->execute("INSERT INTO examples (text, speaker, kind, added_at) VALUES (?1, ?2, ?3, datetime('now'))",
                        text, speaker_name(speaker), example_kind_name(kind));
}

Result<ExampleKind> parse_example_kind(const Json& value) {
  auto name = enum_name(value);
  if (name) {
    for (ExampleKind kind : kKinds)
      if (*name == example_kind_name(kind)) return kind;
  }
  // The name is quoted only when one could be read: "foo" gives "unknown variant `foo`, expected
  // ...", while the number 7 gives the sentence without a name.
  return fail("unknown variant" + (name ? " `" + *name + "`" : std::string()) +
              ", expected one of `question`, `claim`, `promise`, `none`");
}

Result<Speaker> parse_speaker(const Json& value) {
  auto name = enum_name(value);
  if (name && *name == "me") return Speaker::kMe;
  if (name && *name == "them") return Speaker::kThem;
  return fail("unknown variant" + (name ? " `" + *name + "`" : std::string()) + ", expected `me` or `them`");
}

// For two vectors of length 1 this is their cosine: {0.6, 0.8} with {1, 0} gives 0.6.
float dot(const Vector& a, const Vector& b) {
  std::size_t n = std::min(a.size(), b.size());
  float s = 0.0f;
  for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
  return s;
}

// The result fits only the mean of this moment; after an addition to the bank the query has to be
// centred again.
Vector centre_query(const ExampleBank& bank, const Vector& query) { return centred_copy(query, bank.mean); }

std::vector<std::pair<ExampleKind, float>> score_kinds(const ExampleBank& bank, const Vector& centred_query,
                                                       Speaker speaker) {
  std::vector<std::pair<ExampleKind, float>> scores;
  SpeakerFilter own = speaker == Speaker::kMe ? SpeakerFilter::kMe : SpeakerFilter::kThem;
  for (ExampleKind kind : kKinds) {
    auto it = bank.centroids.find(CentroidKey{kind, own});
    // With two questions by me and four by them, a query by me finds no centroid of its own and is
    // scored against the one over all six.
    if (it == bank.centroids.end()) it = bank.centroids.find(CentroidKey{kind, SpeakerFilter::kAny});
    if (it == bank.centroids.end()) continue;  // this kind has no score
    scores.emplace_back(kind, dot(centred_query, it->second));
  }
  return scores;
}

std::vector<std::size_t> rank_examples(const ExampleBank& bank, const Vector& centred_query) {
  std::vector<float> score(bank.centred.size());
  for (std::size_t i = 0; i < score.size(); ++i) score[i] = dot(centred_query, bank.centred[i]);
  std::vector<std::size_t> order(score.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indices, not scores, so the result points into bank.examples: scores 0.2, 0.9, 0.2 give
  // 1, 0, 2.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return score[a] > score[b]; });
  return order;
}

// Looser than the byte comparison in place_example, so "Ok" and "OK" by one speaker can both be in
// the bank; the earlier one is returned.
std::optional<std::size_t> find_exact(const ExampleBank& bank, std::string_view text, Speaker speaker) {
  for (std::size_t i = 0; i < bank.examples.size(); ++i) {
    if (bank.examples[i].speaker == speaker && ascii_iequal(bank.examples[i].text, text)) return i;
  }
  return std::nullopt;
}

}  // namespace korvel
