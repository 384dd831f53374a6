/*
 * Builds what a vault of notes tells about its people, projects and dates: a list of terms with
 * their refs, and a map from slugs to display names. Data runs one way through read_vault:
 * settings first, then the notes' leading bytes, parsed in file order, then participants, then
 * each note's own kind, and at the end the sorted terms and the names drawn from them. That order
 * matters, since classifying needs the complete set of participants and names_map depends on the
 * sort. Sampling can be spread over a pool, the later steps run on the calling thread. Files that
 * cannot be read count as empty rather than ending the run.
 */
#include "sources/vault.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <set>

#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "base/threads.h"
#include "sources/file_types.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kParticipantKeys = {"participants", "attendees", "people", "with", "guests"};
// Compared with text that is lower-cased and has lost its trailing s, so new entries must be lower
// case; "Contacts" becomes "contact" and matches.
const std::vector<std::string> kPersonWords = {"person", "people", "contact", "colleague"};
const std::vector<std::string> kProjectWords = {"project", "projects"};
const std::vector<std::string> kKindKeys = {"type", "kind", "categories", "category"};

struct SampledNote {
  fs::path path;
  VaultNote note;
};

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole target is returned.
std::string last_segment(const std::string& target) { return target.substr(target.rfind('/') + 1); }

// The note name a value points at: its first wiki link's last segment, else
// the value itself.
std::string linked_name(const std::string& value) {
  auto links = parse_wikilinks(value);
  return links.empty() ? value : last_segment(links.front().target);
}

// Removes every trailing s, not just one: "projects" becomes "project", but "boss" becomes "bo". A
// word that itself ends in s can therefore not match text that went through here.
std::string strip_trailing_s(std::string text) {
  while (!text.empty() && text.back() == 's') text.pop_back();
  return text;
}

bool contains(const std::vector<std::string>& words, const std::string& word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

// Answers a reference into the note, or to one shared empty list when the key is absent, so the
// note must outlive the result.
const std::vector<std::string>& values_of(const VaultNote& note, const std::string& key) {
  static const std::vector<std::string> none;
  auto it = note.front_matter.find(key);
  return it == note.front_matter.end() ? none : it->second;
}

// The first kLeadingBytes bytes of a file; a file that cannot be opened or
// read, or that is not a regular file (a pipe is never waited on), is empty.
std::string leading_bytes(const fs::path& path) {
  auto file = open_regular_file_no_follow(path);
  if (!file || !*file) return {};
  std::string bytes(kLeadingBytes, '\0');
  std::size_t got = 0;
  while (got < kLeadingBytes) {
    // A read may return fewer bytes than asked for, so the loop goes on until the buffer is full
    // or the file ends.
    const ssize_t n = ::read((*file)->fd(), bytes.data() + got, kLeadingBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the end, or an error: what was read stands
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// The notes among `files[from, to)`, in order.
std::vector<SampledNote> sample_slice(const std::vector<fs::path>& files, std::size_t from, std::size_t to,
                                      const std::vector<std::string>& templates) {
  std::vector<SampledNote> notes;
  for (std::size_t i = from; i < to; ++i) {
    const fs::path& path = files[i];
    const std::string name = path_text(path);
    if (!is_vault_note(name)) continue;
    const std::string bytes = leading_bytes(path);
    if (skip_vault_note(name, bytes, templates)) continue;
    // The cut at kLeadingBytes can fall inside a multi-byte character, hence the lossy conversion
    // before parsing. Properties and links beyond the cut are not seen.
    notes.push_back({path, parse_note(lossy_utf8(bytes))});
  }
  return notes;
}

// The notes of `files` in order; slices of the list are read on the pool
// when there is one.
std::vector<SampledNote> sample_notes(const std::vector<fs::path>& files, const std::vector<std::string>& templates,
                                      BlockingPool* pool) {
  constexpr std::size_t kSlice = 256;
  if (pool == nullptr || files.size() <= kSlice) return sample_slice(files, 0, files.size(), templates);
  std::vector<std::future<std::vector<SampledNote>>> slices;
  for (std::size_t from = 0; from < files.size(); from += kSlice) {
    const std::size_t to = std::min(files.size(), from + kSlice);
    // The tasks borrow `files` and `templates` by reference, so both must stay alive until every
    // slice has been collected. With 600 files the slices are 0-256, 256-512 and 512-600.
    slices.push_back(pool->submit([&files, &templates, from, to] { return sample_slice(files, from, to, templates); }));
  }
  std::vector<SampledNote> notes;
  // Collected in the order of submission, not of completion, so the result equals that of the
  // unsliced call.
  for (auto& slice : slices) {
    auto part = slice.get();
    notes.insert(notes.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return notes;
}

// Only wiki links count; a participant written as plain text adds nothing. A link to People/Ann
// Lee shown as "Ann" puts "Ann Lee" in `people` and gives two terms, "Ann Lee" and "Ann", with the
// same ref.
void add_participants(const VaultNote& note, std::set<std::string>& people, std::vector<Term>& terms) {
  for (const auto& key : kParticipantKeys) {
    for (const auto& value : values_of(note, key)) {
      for (const auto& link : parse_wikilinks(value)) {
        std::string seg = last_segment(link.target);
        std::string ref = "person:" + slug(seg);
        people.insert(seg);
        terms.push_back({seg, ref, EntityKind::kPerson});
        if (link.display != seg) terms.push_back({link.display, ref, EntityKind::kPerson});
      }
    }
  }
}

void add_aliases(const VaultNote& note, const std::string& ref, EntityKind kind, std::vector<Term>& terms) {
  for (const char* key : {"aliases", "alias"})
    for (const auto& value : values_of(note, key)) terms.push_back({value, ref, kind});
}

void classify(const fs::path& root, const SampledNote& sample, const std::set<std::string>& people,
              const std::optional<DailyNoteSettings>& daily, std::vector<Term>& terms) {
  const VaultNote& note = sample.note;
  std::string stem = path_text(sample.path.stem());
  const auto& names = values_of(note, "name");
  std::string name = names.empty() ? stem : names.front();
  // A note listed as a participant anywhere is a person even without a type, tag or folder saying
  // so; the file stem must equal the link's last segment exactly, case included. The person test
  // comes first, so a note that fits both kinds is a person.
  if (is_note_of_kind(sample.path, note, kPersonWords) || people.contains(stem)) {
    std::string ref = "person:" + slug(name);
    terms.push_back({stem, ref, EntityKind::kPerson});
    terms.push_back({name, ref, EntityKind::kPerson});
    add_aliases(note, ref, EntityKind::kPerson, terms);
  } else if (is_note_of_kind(sample.path, note, kProjectWords)) {
    std::string ref = "project:" + slug(name);
    terms.push_back({stem, ref, EntityKind::kProject});
    add_aliases(note, ref, EntityKind::kProject, terms);
  }
  // A copy, because the inline field's value is appended to those of the front matter. These terms
  // are added whatever kind the note itself has.
  std::vector<std::string> projects = values_of(note, "project");
  if (auto field = note.fields.find("project"); field != note.fields.end()) projects.push_back(field->second);
  for (const auto& value : projects) {
    std::string x = linked_name(value);
    terms.push_back({x, "project:" + slug(x), EntityKind::kProject});
  }
  // The file name and the front matter may give the same date; the duplicate term goes in
  // sort_terms.
  std::vector<std::optional<std::string>> dates;
  if (daily) dates.push_back(daily_note_date(root, sample.path, *daily));
  dates.push_back(front_matter_date(note.front_matter));
  for (const auto& date : dates)
    if (date) terms.push_back({*date, "date:" + *date, EntityKind::kDate});
}

// Sorting puts equal terms next to each other, which unique needs, and fixes which text names_map
// meets first for a key.
void sort_terms(std::vector<Term>& terms) {
  auto key = [](const Term& t) { return std::tie(t.kind, t.text, t.ref); };
  std::stable_sort(terms.begin(), terms.end(), [&](const Term& a, const Term& b) { return key(a) < key(b); });
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
}

std::string ref_key(const Term& term) { return term.ref.substr(term.ref.find(':') + 1); }

// Maps the slug of every term's text to one display text per key. The first text in sort order is
// the fallback, and a text whose own slug is the key replaces it. If slug makes "ann-lee" of "Ann
// Lee", the terms "Ann" and "Ann Lee" under person:ann-lee first give "Ann", then "Ann Lee", and
// both "ann" and "ann-lee" lead to "Ann Lee". The kind is not part of the key, so a person and a
// project with the same slug share an entry.
std::map<std::string, std::string> names_map(const std::vector<Term>& terms) {
  std::map<std::string, std::string> display;  // key -> display text
  for (const auto& t : terms) display.try_emplace(ref_key(t), t.text);
  for (const auto& t : terms)
    if (slug(t.text) == ref_key(t)) display[ref_key(t)] = t.text;
  std::map<std::string, std::string> names;
  for (const auto& t : terms) names[slug(t.text)] = display[ref_key(t)];
  return names;
}

}  // namespace

bool is_vault_note(std::string_view path) { return file_extension(path) == "md"; }

// The path and name tests hold for any file, the content marks for notes alone. A template folder
// matches as whole path components at any depth, and an empty folder name is passed over.
bool skip_vault_note(std::string_view path, std::string_view text, const std::vector<std::string>& template_folders) {
  if (path.find("/.obsidian/") != std::string_view::npos || path.ends_with("/.obsidian")) return true;
  const std::string_view raw_name = path.substr(path.rfind('/') + 1);
  // An ASCII name (nearly every one) lower-cases the same without ICU, which
  // costs more here than hashing a small file.
  const bool ascii = std::all_of(raw_name.begin(), raw_name.end(), [](char c) { return (c & 0x80) == 0; });
  std::string name = ascii ? lower_ascii(raw_name) : lower_full(raw_name);
  if (name.ends_with(".excalidraw.md") || name.ends_with(".base")) return true;
  for (const auto& folder : template_folders)
    if (!folder.empty() && path.find("/" + folder + "/") != std::string_view::npos) return true;
  if (!is_vault_note(path)) return false;  // the marks are a note's plugins' and templates'
  // The same length that leading_bytes reads, so a caller holding the whole text gets the same
  // answer as one holding only the start.
  const std::string_view leading = text.substr(0, kLeadingBytes);
  for (std::string_view mark : {"excalidraw-plugin:", "kanban-plugin:", "<%"})
    if (leading.find(mark) != std::string_view::npos) return true;
  return false;
}

// Any one of three signs is enough: a kind property (plain or a link), a tag compared as a whole,
// or the folder directly holding the note. Folders further up do not count: People/Ann.md matches
// "people", People/Work/Ann.md does not.
bool is_note_of_kind(const fs::path& path, const VaultNote& note, const std::vector<std::string>& words) {
  for (const auto& key : kKindKeys)
    for (const auto& value : values_of(note, key))
      if (contains(words, strip_trailing_s(lower_full(linked_name(value))))) return true;
  for (const auto& tag : note.tags)
    if (contains(words, strip_trailing_s(lower_full(tag)))) return true;
  std::string folder = lower_full(path_text(path.parent_path().filename()));
  for (const auto& word : words)
    if (folder == word || folder == word + "s") return true;
  return false;
}

// Initialisation happens once even when several threads make the first call together. read_vault
// does not store its result here; that is left to the caller.
Guarded<VaultInfos>& vault_infos() {
  static auto* infos = new Guarded<VaultInfos>();  // never destroyed: import threads may outlive main
  return *infos;
}

VaultInfo read_vault(const std::string& root, const std::vector<fs::path>& files) {
  return read_vault(root, files, nullptr);
}

VaultInfo read_vault(const std::string& root, const std::vector<fs::path>& files, BlockingPool* pool) {
  VaultInfo info;
  info.root = root;
  info.template_folders = read_template_folders(root);
  info.daily_notes = read_daily_note_settings(root);
  auto notes = sample_notes(files, info.template_folders, pool);
  std::set<std::string> people;
  // A separate pass over all notes, because a meeting late in the list can name a person whose
  // note comes early.
  for (const auto& sample : notes) add_participants(sample.note, people, info.terms);
  for (const auto& sample : notes) classify(root, sample, people, info.daily_notes, info.terms);
  sort_terms(info.terms);
  info.names = names_map(info.terms);
  return info;
}

}  // namespace korvel
