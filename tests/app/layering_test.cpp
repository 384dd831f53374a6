// The source tree is a ladder: a folder of src/ includes only folders of a
// lower rank, plus itself, and no two modules (a folder's file stem, header
// and source together) include each other round a cycle; a module's test
// hooks header is included by its own source file alone. The parts loaded
// from their own files keep to their folders: a part's libraries are
// included in that part only, and the rest reaches a part only through its
// entry. Reads every `#include` of src/ as it stands on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace korvel {
namespace {

namespace fs = std::filesystem;

// Rank of every folder of src/ (main.cpp on top). Same-rank folders do not
// include each other.
const std::map<std::string, int>& ladder() {
  static const std::map<std::string, int> ranks = {
      {"base", 0},    {"platform", 1}, {"local", 2}, {"history", 3}, {"sources", 4}, {"search", 5}, {"service", 5},
      {"capture", 6}, {"calls", 7},    {"mcp", 8},   {"config", 8},  {"shell", 9},   {"app", 10},   {"main", 11},
  };
  return ranks;
}

// Includes allowed against the ladder or a cycle: {including file, included
// header} and one line on why.
struct Exception {
  std::string file;
  std::string header;
  std::string reason;
};
const std::vector<Exception> kExceptions = {};

bool excepted(const std::string& file, const std::string& header) {
  return std::any_of(kExceptions.begin(), kExceptions.end(),
                     [&](const Exception& e) { return file == e.file && header == e.header; });
}

struct Include {
  std::string file;    // as below src/, e.g. "local/store.cpp"
  std::string header;  // as written, e.g. "base/sqlite.h"
};

fs::path source_dir() { return fs::path(KORVEL_TEST_SOURCE_DIR).parent_path() / "src"; }

std::string folder_of(const std::string& path) {
  auto slash = path.find('/');
  return slash == std::string::npos ? "main" : path.substr(0, slash);
}

constexpr std::string_view kHooksSuffix = "_test_hooks";

// "local/store" for "local/store.cpp", "local/store.h" and the module's test
// hooks "local/store_test_hooks.h".
std::string module_of(const std::string& path) {
  std::string stem = fs::path(path).replace_extension().generic_string();
  if (stem.ends_with(kHooksSuffix)) stem.resize(stem.size() - kHooksSuffix.size());
  return stem;
}

// A module's test hooks header ("local/store_test_hooks.h") changes
// process-wide state for tests; in src/ only the module's own source file
// ("local/store.cpp") may include it, which defines what it declares.
bool hooks_include_allowed(const std::string& file, const std::string& header) {
  if (!fs::path(header).stem().string().ends_with(kHooksSuffix)) return true;
  return fs::path(file).extension() == ".cpp" && module_of(file) == module_of(header);
}

// Every include of src/ that `form` (one group: the header) matches.
std::vector<Include> includes_written(const std::regex& form) {
  std::vector<Include> out;
  const fs::path root = source_dir();
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    const std::string file = entry.path().lexically_relative(root).generic_string();
    std::ifstream in(entry.path());
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
      if (std::regex_search(line, m, form)) out.push_back({file, m[1]});
    }
  }
  return out;
}

// `#include "..."`: our own headers.
std::vector<Include> all_includes() {
  static const std::regex quoted(R"re(^\s*#\s*include\s*"([^"]+)")re");
  return includes_written(quoted);
}

// `#include <...>`: the system's and the libraries' headers.
std::vector<Include> library_includes() {
  static const std::regex angled(R"re(^\s*#\s*include\s*<([^>]+)>)re");
  return includes_written(angled);
}

TEST(Layering, TheSourceFolderIsFoundAndHoldsTheLadder) {
  ASSERT_TRUE(fs::is_directory(source_dir())) << source_dir();
  for (const auto& entry : fs::directory_iterator(source_dir())) {
    if (!entry.is_directory()) continue;
    EXPECT_TRUE(ladder().contains(entry.path().filename().string()))
        << entry.path().filename() << " is not on the ladder: give it a rank";
  }
  EXPECT_GT(all_includes().size(), 100u);
}

TEST(Layering, NoIncludeClimbsTheLadder) {
  std::vector<std::string> climbs;
  for (const auto& inc : all_includes()) {
    const std::string from = folder_of(inc.file);
    const std::string to = folder_of(inc.header);
    if (to == "main" || from == to) continue;  // not one of our folders, or the folder itself
    if (!ladder().contains(to)) {
      climbs.push_back(inc.file + " includes " + inc.header + ": folder not on the ladder");
      continue;
    }
    if (ladder().at(to) < ladder().at(from) || excepted(inc.file, inc.header)) continue;
    climbs.push_back(inc.file + " (rank " + std::to_string(ladder().at(from)) + ") includes " + inc.header + " (rank " +
                     std::to_string(ladder().at(to)) + ")");
  }
  EXPECT_TRUE(climbs.empty()) << [&] {
    std::string all;
    for (const auto& c : climbs) all += "\n  " + c;
    return all;
  }();
}

TEST(Layering, OnlyAModuleItselfIncludesItsTestHooks) {
  std::vector<std::string> leaks;
  for (const auto& inc : all_includes()) {
    if (!hooks_include_allowed(inc.file, inc.header)) leaks.push_back(inc.file + " includes " + inc.header);
  }
  EXPECT_TRUE(leaks.empty()) << "test hooks reach production code:" << [&] {
    std::string all;
    for (const auto& l : leaks) all += "\n  " + l;
    return all;
  }();
}

TEST(Layering, TheHooksCheckTellsTheOwnSourceFromOthers) {
  struct Case {
    const char* file;
    const char* header;
    bool allowed;
  };
  const Case cases[] = {
      {"local/store.cpp", "local/store_test_hooks.h", true},    {"local/store.h", "local/store_test_hooks.h", false},
      {"local/bank.cpp", "local/store_test_hooks.h", false},    {"app/commands.cpp", "local/store_test_hooks.h", false},
      {"sources/store.cpp", "local/store_test_hooks.h", false}, {"app/commands.cpp", "local/store.h", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hooks_include_allowed(c.file, c.header), c.allowed) << c.file << " including " << c.header;
  }
}

// The module graph's cycles: every strongly connected set of two or more
// modules (Tarjan's algorithm).
std::vector<std::vector<std::string>> module_cycles(const std::map<std::string, std::set<std::string>>& edges) {
  std::map<std::string, int> index;
  std::map<std::string, int> low;
  std::vector<std::string> stack;
  std::set<std::string> on_stack;
  std::vector<std::vector<std::string>> cycles;
  int next = 0;
  std::function<void(const std::string&)> visit = [&](const std::string& v) {
    index[v] = low[v] = next++;
    stack.push_back(v);
    on_stack.insert(v);
    if (auto it = edges.find(v); it != edges.end()) {
      for (const auto& w : it->second) {
        if (!index.contains(w)) {
          visit(w);
          low[v] = std::min(low[v], low[w]);
        } else if (on_stack.contains(w)) {
          low[v] = std::min(low[v], index[w]);
        }
      }
    }
    if (low[v] != index[v]) return;
    std::vector<std::string> component;
    std::string w;
    do {
      w = stack.back();
      stack.pop_back();
      on_stack.erase(w);
      component.push_back(w);
    } while (w != v);
    if (component.size() > 1) {
      std::sort(component.begin(), component.end());
      cycles.push_back(std::move(component));
    }
  };
  for (const auto& [v, _] : edges) {
    if (!index.contains(v)) visit(v);
  }
  return cycles;
}

TEST(Layering, NoModuleCycle) {
  std::map<std::string, std::set<std::string>> edges;
  for (const auto& inc : all_includes()) {
    if (excepted(inc.file, inc.header)) continue;
    const std::string from = module_of(inc.file);
    const std::string to = module_of(inc.header);
    if (from != to) edges[from].insert(to);
  }
  std::string found;
  for (const auto& cycle : module_cycles(edges)) {
    found += "\n ";
    for (const auto& m : cycle) found += " " + m;
  }
  EXPECT_TRUE(found.empty()) << "modules that include each other round a cycle:" << found;
}

TEST(Layering, TheCycleFinderFindsACycle) {
  // The check above must be able to fail: a ring of three and a pair, apart
  // from a chain that is no cycle.
  const std::map<std::string, std::set<std::string>> edges = {
      {"a/x", {"a/y"}}, {"a/y", {"a/z"}}, {"a/z", {"a/x", "b/q"}}, {"b/q", {"b/r"}}, {"b/r", {"b/q"}}, {"c/s", {"a/x"}},
  };
  EXPECT_EQ(module_cycles(edges), (std::vector<std::vector<std::string>>{{"b/q", "b/r"}, {"a/x", "a/y", "a/z"}}));
}

// The parts: a folder <name>_part inside a subsystem (at that subsystem's
// rank) holds code of the part <name>, which is built into korvel-<name>.so
// and loaded when first needed (base/part.h). From outside the part, such a
// folder is reached only through its entry header, which declares what the
// part hands out; a folder without one is reached from its own part only.
const std::map<std::string, std::string>& part_entries() {
  static const std::map<std::string, std::string> entries = {
      {"app/desktop_part", "app/desktop_part/desktop.h"},
      {"calls/desktop_part", ""},
      {"capture/desktop_part", ""},
      {"platform/desktop_part", ""},
      {"shell/desktop_part", ""},
      {"local/runner_part", "local/runner_part/onnx_runtime_part.h"},
      {"platform/net_part", "platform/net_part/model_fetch_part.h"},
      {"service/net_part", "service/net_part/http_client_part.h"},
      {"platform/keyring_part", "platform/keyring_part/secret_service_part.h"},
  };
  return entries;
}

// A library a part keeps out of the executable, by the start of its
// headers' names: only that part includes it. (GLib is the core's own: its
// main loop, shell/main_thread.cpp.)
struct Library {
  std::string part;
  std::string name;
  std::string header_start;
};

// The map in the build's form: one line a start of a header's name, "part",
// "library" and "start" between tabs. A line of another form is named in
// `unread`.
std::vector<Library> read_part_libraries(std::string_view text, std::vector<std::string>* unread = nullptr) {
  std::vector<Library> out;
  std::istringstream in{std::string(text)};
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    const auto first = line.find('\t');
    const auto second = first == std::string::npos ? first : line.find('\t', first + 1);
    Library library;
    if (second != std::string::npos && line.find('\t', second + 1) == std::string::npos) {
      library = {line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)};
    }
    if (library.part.empty() || library.name.empty() || library.header_start.empty()) {
      if (unread) unread->push_back(line);
      continue;
    }
    out.push_back(std::move(library));
  }
  return out;
}

// The build's own map of which library belongs to which part, as
// src/CMakeLists.txt wrote it when the build was configured.
std::string part_libraries_text() {
  std::ifstream in(KORVEL_PART_LIBRARIES_FILE);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::vector<Library>& part_libraries() {
  static const std::vector<Library> libraries = read_part_libraries(part_libraries_text());
  return libraries;
}

// "local/runner_part" for "local/runner_part/onnx_session.cpp"; empty for
// a file of the core.
std::string part_folder_of(const std::string& path) {
  const auto first = path.find('/');
  if (first == std::string::npos) return "";
  const auto second = path.find('/', first + 1);
  if (second == std::string::npos) return "";
  const std::string folder = path.substr(0, second);
  return folder.ends_with("_part") ? folder : "";
}

// "runner" for "local/runner_part/onnx_session.cpp"; empty for the core.
std::string part_of(const std::string& path) {
  const std::string folder = part_folder_of(path);
  if (folder.empty()) return "";
  const std::string name = folder.substr(folder.find('/') + 1);
  return name.substr(0, name.size() - std::string_view("_part").size());
}

std::string part_or_core(const std::string& part) { return part.empty() ? "the core" : "the " + part + " part"; }

// Why `file` may not include the library header `header` under the map
// `libraries`; empty when it may.
std::string library_include_problem(const std::string& file, const std::string& header,
                                    const std::vector<Library>& libraries = part_libraries()) {
  for (const auto& library : libraries) {
    if (!header.starts_with(library.header_start)) continue;
    if (part_of(file) == library.part) return "";
    return file + " (" + part_or_core(part_of(file)) + ") includes <" + header + ">: " + library.name +
           " belongs to the " + library.part + " part, in folders named " + library.part + "_part";
  }
  return "";
}

// The entries through which the part `part` is reached from outside it.
std::string entries_of(const std::string& part) {
  std::string out;
  for (const auto& [folder, entry] : part_entries()) {
    if (entry.empty() || part_of(entry) != part) continue;
    out += (out.empty() ? "" : " or ") + entry;
  }
  return out;
}

// Why `file` may not include our header `header`; empty when it may.
std::string part_include_problem(const std::string& file, const std::string& header) {
  const std::string folder = part_folder_of(header);
  if (folder.empty() || part_of(file) == part_of(header)) return "";
  const auto entry = part_entries().find(folder);
  if (entry == part_entries().end()) return header + " is in " + folder + ", which is not a declared part folder";
  if (header == entry->second) return "";
  return file + " (" + part_or_core(part_of(file)) + ") includes " + header + ": the " + part_of(header) +
         " part is reached from outside it only through " + entries_of(part_of(header));
}

std::string lines(const std::vector<std::string>& all) {
  std::string out;
  for (const auto& line : all) out += "\n  " + line;
  return out;
}

TEST(Layering, EveryPartFolderIsDeclaredWithItsEntry) {
  std::set<std::string> found;
  for (const auto& subsystem : fs::directory_iterator(source_dir())) {
    if (!subsystem.is_directory()) continue;
    for (const auto& entry : fs::directory_iterator(subsystem.path())) {
      const std::string name = entry.path().filename().string();
      if (entry.is_directory() && name.ends_with("_part"))
        found.insert(subsystem.path().filename().string() + "/" + name);
    }
  }
  std::set<std::string> declared;
  for (const auto& [folder, entry] : part_entries()) {
    declared.insert(folder);
    if (!entry.empty()) {
      EXPECT_EQ(part_folder_of(entry), folder) << entry;
      EXPECT_TRUE(fs::is_regular_file(source_dir() / entry)) << entry << " is declared but missing";
    }
  }
  EXPECT_EQ(found, declared) << "a part folder on disk and in part_entries() differ";
}

TEST(Layering, APartsLibrariesAreIncludedInThatPartOnly) {
  const auto includes = library_includes();
  ASSERT_GT(includes.size(), 100u);
  std::vector<std::string> strays;
  for (const auto& inc : includes) {
    if (auto problem = library_include_problem(inc.file, inc.header); !problem.empty()) strays.push_back(problem);
  }
  EXPECT_TRUE(strays.empty()) << "a library of a part included outside it:" << lines(strays);
}

TEST(Layering, TheBuildsPartMapIsReadWholeAndNamesEveryPart) {
  std::vector<std::string> unread;
  const auto libraries = read_part_libraries(part_libraries_text(), &unread);
  EXPECT_TRUE(unread.empty()) << "lines of " << KORVEL_PART_LIBRARIES_FILE << " not read:" << lines(unread);
  std::set<std::string> with_folders;
  for (const auto& [folder, entry] : part_entries()) with_folders.insert(part_of(folder + "/x.cpp"));
  std::set<std::string> in_map;
  for (const auto& library : libraries) in_map.insert(library.part);
  EXPECT_EQ(in_map, with_folders) << "the parts with folders and the parts of the build's map differ";
}

TEST(Layering, EveryLibraryTheBuildGivesAPartIsRefusedOutsideIt) {
  // The library check must be able to fail for each library of the build's
  // map, in the core and in every other part, and must let its own part be.
  std::set<std::string> parts;
  for (const auto& library : part_libraries()) parts.insert(library.part);
  ASSERT_GT(parts.size(), 1u) << KORVEL_PART_LIBRARIES_FILE;
  for (const auto& library : part_libraries()) {
    const std::string header = library.header_start + (library.header_start.ends_with('/') ? "x.h" : "");
    for (const auto& part : parts) {
      const std::string file = "shell/" + part + "_part/x.cpp";
      EXPECT_EQ(library_include_problem(file, header).empty(), part == library.part) << file << " <" << header << ">";
    }
    EXPECT_FALSE(library_include_problem("shell/bridge.cpp", header).empty()) << "<" << header << "> from the core";
  }
}

TEST(Layering, TheLibraryCheckFollowsTheMapItIsGiven) {
  const auto map = read_part_libraries("desktop\tlibfoo\tfoo/\nnet\tlibbar\tbar.h\n");
  ASSERT_EQ(map.size(), 2u);
  EXPECT_NE(library_include_problem("local/store.cpp", "foo/foo.h", map), "");
  EXPECT_EQ(library_include_problem("shell/desktop_part/app.cpp", "foo/foo.h", map), "");
  EXPECT_NE(library_include_problem("shell/desktop_part/app.cpp", "bar.h", map), "");
  EXPECT_EQ(library_include_problem("service/net_part/http_client.cpp", "bar.h", map), "");
  EXPECT_EQ(library_include_problem("local/store.cpp", "gtk/gtk.h", map), "");  // not a library of this map
  std::vector<std::string> unread;
  EXPECT_TRUE(read_part_libraries("desktop\tGTK\n\tX11\tX11/\ndesktop\tX11\tX11/\textra\n", &unread).empty());
  EXPECT_EQ(unread.size(), 3u);
}

TEST(Layering, APartIsReachedThroughItsEntryOnly) {
  std::vector<std::string> strays;
  for (const auto& inc : all_includes()) {
    if (auto problem = part_include_problem(inc.file, inc.header); !problem.empty()) strays.push_back(problem);
  }
  EXPECT_TRUE(strays.empty()) << "a part reached around its entry:" << lines(strays);
}

TEST(Layering, ThePartChecksTellAPartFromTheRest) {
  // The checks above must be able to fail, and must let each part be.
  struct Case {
    const char* file;
    const char* header;
    bool library;  // <header> rather than "header"
    bool allowed;
  };
  const Case cases[] = {
      {"shell/desktop_part/shell_app.h", "gtk/gtk.h", true, true},
      {"capture/desktop_part/video_frames.cpp", "turbojpeg.h", true, true},
      {"shell/main_thread.cpp", "glib.h", true, true},
      {"shell/bridge.cpp", "gtk/gtk.h", true, false},
      {"shell/desktop_part/shell_app.cpp", "libsoup/soup.h", true, true},
      {"shell/bridge.cpp", "libsoup/soup.h", true, false},
      {"local/store.cpp", "X11/Xlib.h", true, false},
      {"main.cpp", "pulse/pulseaudio.h", true, false},
      {"local/runner_part/onnx_session.cpp", "onnxruntime_cxx_api.h", true, true},
      {"local/embedding.cpp", "onnxruntime_cxx_api.h", true, false},
      {"shell/desktop_part/tray.cpp", "curl/curl.h", true, false},  // another part's library
      {"service/net_part/http_client.cpp", "curl/curl.h", true, true},
      {"platform/keyring_part/secret_service.cpp", "libsecret/secret.h", true, true},
      {"platform/secret_store.cpp", "libsecret/secret.h", true, false},
      {"app/modes.cpp", "app/desktop_part/desktop.h", false, true},
      {"app/modes.cpp", "app/desktop_part/commands.h", false, false},
      {"calls/call_end.cpp", "capture/desktop_part/voice.h", false, false},  // no entry in that folder
      {"calls/call_end.cpp", "capture/desktop_part/microphone.h", false, false},
      {"capture/capture_state.h", "capture/desktop_part/screen_stream.h", false, false},
      {"capture/chosen_source.h", "platform/desktop_part/screen_capture.h", false, false},
      {"capture/desktop_part/video_frames.cpp", "platform/desktop_part/screen_capture.h", false, true},
      {"shell/desktop_part/quick_ask.cpp", "capture/desktop_part/voice.h", false, true},
      {"service/http.cpp", "service/net_part/http_client_part.h", false, true},
      {"shell/desktop_part/tray.cpp", "service/net_part/http_client_part.h", false, true},
      {"local/runner_part/onnx_session.cpp", "platform/keyring_part/secret_service.h", false, false},
      {"local/onnx_runner.cpp", "local/store.h", false, true},
  };
  for (const auto& c : cases) {
    const std::string problem =
        c.library ? library_include_problem(c.file, c.header) : part_include_problem(c.file, c.header);
    EXPECT_EQ(problem.empty(), c.allowed) << c.file << " including " << c.header << ": " << problem;
  }
}

}  // namespace
}  // namespace korvel
