// The index's build: the walk, the parallel indexing of files into per-worker postings, their
// joining into the word map, the trigram lists, and the changes of single files.
#include <fcntl.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/enumerable_thread_specific.h>
#include <oneapi/tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "core/os_error.hpp"
#include "index/index_impl.hpp"
#include "platform/file_buffer.hpp"
#include "platform/file_io.hpp"
#include "platform/folder.hpp"
#include "platform/walker.hpp"
#include "text/lines.hpp"
#include "text/unicode.hpp"
#include "text/utf8.hpp"

namespace orbin {

namespace {

constexpr std::size_t kIndexDepth = 50;
constexpr std::size_t kBinaryProbeBytes = 8192;
// Each occurrence of a word adds its length plus this to `memory_bytes`, so a five-byte word found
// twice counts 2 * (5 + 24) = 58.
constexpr std::uint64_t kPostingOverhead = 24;
constexpr std::size_t kKeptScratchBytes = 16 * 1024 * 1024;
// Positions are kept in 32 bits; a file this large could not have them all.
constexpr std::uint64_t kLargestIndexableFile = 0xFFFFFFFFull;

// The folder text and the entry name of a path text as the walk or a caller formed it.
std::pair<std::string, std::string> split_parent(const std::string& path) {
  // Repeated slashes are dropped from the folder only: "src//a.txt" gives "src" and "a.txt",
  // "/a.txt" gives "/" and "a.txt", and a bare "a.txt" gives ".". Watching and lookup both key
  // folders by this text, so it must stay the same for both.
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  std::size_t end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  return {end == 0 ? std::string("/") : path.substr(0, end), path.substr(slash + 1)};
}

}  // namespace

// Only the flag is cleared; the line lists stay. An id without a slot is ignored, so the parallel
// part of a build, which starts with `facts` emptied, never writes here from its workers.
void IndexStore::Impl::forget_facts(FileId id) {
  if (id < facts.size()) facts[id].unchanged = false;
}

// A false from `drain` is taken as not knowing which files changed, so every file loses its flag
// until it is indexed again.
void IndexStore::Impl::take_changes() {
  if (!watches.drain([&](FileId id) { forget_facts(id); }))
    for (auto& f : facts) f.unchanged = false;
}

// Searching and adding happen inside one `with` call, so that a word keeps a single id when
// several workers meet it. The id is the word's position in `words`.
WordId IndexStore::Impl::intern(std::string_view word) {
  return dictionary.with(word, [&](auto& map) {
    auto it = map.find(word);
    if (it != map.end()) return it->second;
    // Growing a concurrent_vector does not move its elements, so references to records and views
    // of their texts held by other workers stay valid.
    auto slot = words.emplace_back(word);
    auto new_id = static_cast<WordId>(slot - words.begin());
    map.emplace(std::string(word), new_id);
    return new_id;
  });
}

// Must run when no worker is adding words. Words shorter than three bytes enter no list, and a
// second call without new words adds nothing.
void IndexStore::Impl::add_new_words_to_trigrams() {
  if (trigrams.empty()) trigrams.resize(kTrigramCount);
  for (std::size_t w = words_in_trigrams; w < words.size(); ++w) {
    const std::string& text = words[w].text;
    for (std::size_t i = 0; i + 3 <= text.size(); ++i) {
      auto& list = trigrams[static_cast<std::size_t>(trigram_key(text.data() + i))];
      // Words are taken in rising id order, so looking at the last entry is enough to catch a
      // trigram repeated within one word: "ababa" has "aba" twice but is listed once. The lists
      // also stay ascending.
      if (list.empty() || list.back() != w) list.push_back(static_cast<WordId>(w));
    }
  }
  words_in_trigrams = words.size();
}

// Goes from the path to the id, from the id to the file's words, and from those to the postings,
// so only words the file contains are visited. An unknown path changes nothing. Words left without
// postings keep their id and their trigram entries.
void IndexStore::Impl::remove_file(const std::string& path) {
  auto id = paths.with(path, [&](auto& map) -> std::optional<FileId> {
    auto it = map.find(path);
    if (it == map.end()) return std::nullopt;
    FileId found = it->second;
    map.erase(it);
    return found;
  });
  if (!id) return;
  forget_facts(*id);
  auto file = files.with(*id, [&](auto& map) -> std::optional<IndexedFile> {
    auto it = map.find(*id);
    if (it == map.end()) return std::nullopt;
    IndexedFile f = std::move(it->second);
    map.erase(it);
    return f;
  });
  if (!file) return;
  for (WordId w : file->words) {
    WordRecord& record = words[w];
    std::lock_guard lock(record.lock);
    // A word already without postings is not in `live_words`; going on would subtract it a second
    // time.
    if (record.postings.empty()) continue;
    std::erase_if(record.postings, [&](const Posting& p) { return p.file == *id; });
    if (record.postings.empty()) {
      std::vector<Posting>().swap(record.postings);
      --live_words;
    }
  }
}

WordId IndexStore::Impl::lookup(Gathered& g, std::string_view word) {
  auto it = g.known.find(word);
  if (it != g.known.end()) return it->second;
  WordId w = intern(word);
  // The key views the record's own text, not `word`: the caller's view points into a scratch
  // buffer that the next file overwrites.
  g.known.emplace(std::string_view(words[w].text), w);
  return w;
}

// Each call of the build takes a different word, so its tasks never write to the same record. With
// 2 postings in one part and 3 in another, an empty record is reserved once for 5.
void IndexStore::Impl::join_word(WordId w, const std::vector<Gathered*>& parts) {
  WordRecord& record = words[w];
  std::size_t total = record.postings.size();
  for (const Gathered* g : parts)
    if (w < g->by_word.size()) total += g->by_word[w].size();
  // A word that gained nothing leaves before the count of live words is touched.
  if (total == record.postings.size()) return;
  std::lock_guard lock(record.lock);
  if (record.postings.empty()) ++live_words;
  record.postings.reserve(total);
  for (Gathered* g : parts) {
    if (w >= g->by_word.size()) continue;
    auto& mine = g->by_word[w];
    record.postings.insert(record.postings.end(), mine.begin(), mine.end());
    // Swapping with an empty vector releases the worker's memory at once, where clearing would
    // keep its capacity.
    std::vector<Posting>().swap(mine);
  }
}

// Visits only the words in `touched`, each of which has at least one posting here, so an empty
// record really does become live.
void IndexStore::Impl::join(Gathered& g) {
  for (WordId w : g.touched) {
    WordRecord& record = words[w];
    std::lock_guard lock(record.lock);
    if (record.postings.empty()) ++live_words;
    auto& mine = g.by_word[w];
    record.postings.insert(record.postings.end(), mine.begin(), mine.end());
    std::vector<Posting>().swap(mine);
  }
  g.touched.clear();
}

Result<void> IndexStore::Impl::index_file(const std::string& path, std::uint64_t max_file_size) {
  take_changes();
  Gathered g;
  // The watch is taken while the arguments are evaluated, before the file is read. The joins below
  // also run after a failure, when `g` is simply empty.
  auto r = index_file(path, max_file_size, watches.watch(split_parent(path).first), g);
  join(g);
  adopt(g);
  return r;
}

// Must run on one thread, since `facts` may be reallocated. A file with folder -1 is recorded as
// not unchanged and is not followed, so its facts are never relied on without a read.
void IndexStore::Impl::adopt(Gathered& g) {
  for (auto& f : g.indexed) {
    if (facts.size() <= f.id) facts.resize(f.id + 1);
    facts[f.id] = {f.folder >= 0, std::move(f.wide_lines), std::move(f.folding_lines), std::move(f.folding_lowered)};
    if (f.folder >= 0) watches.follow(f.folder, f.name, f.id);
  }
  g.indexed.clear();
}

// Works in two stages: until `remove_file`, a return leaves the earlier entries in place; after
// it, text that fails validation leaves the path with no entries. Postings go only into `g`, and
// the caller has to join and adopt them.
Result<void> IndexStore::Impl::index_file(const std::string& path, std::uint64_t max_file_size, int folder,
                                          Gathered& g) {
  auto st = platform::Folder::current().status(path, true);
  if (!st) return fail(os_error_text(st.error()));
  std::uint64_t size = st->size;
  if (size > max_file_size || size > kLargestIndexableFile) return {};
  auto fd = platform::open_file(path, O_RDONLY);
  if (!fd) return fail(fd.error());
  // Changes to a file with other names may come through a folder that is not watched.
  if (folder >= 0) {
    auto opened = platform::status_of(fd->get());
    if (!opened || opened->links != 1 || !platform::notifies_every_change(fd->get())) folder = -1;
  }
  // Kept per thread so that a worker reuses the memory from file to file. `text` views it, so
  // nothing may use that view after the trim at the end.
  thread_local platform::FileBuffer buffer;
  if (!buffer.fill(fd->get(), static_cast<std::size_t>(size))) return fail(last_os_error());
  fd->reset();
  std::string_view text = buffer.view();
  // A NUL among the first bytes marks a binary file, which keeps what it had.
  if (std::memchr(text.data(), 0, std::min(text.size(), kBinaryProbeBytes))) return {};
  remove_file(path);
  // A file that grew past the largest indexable size while it was read is refused as well.
  Result<void> readable =
      text.size() > kLargestIndexableFile ? fail(std::string(utf8::kStreamNotUtf8)) : utf8::require_valid(text);
  if (!readable) {
    buffer.trim();
    return fail(readable.error());
  }
  // A file indexed again gets a new id. Ids start at 1, which leaves 0 free to mean "no file yet"
  // in `last_file`.
  FileId id = next_file_id.fetch_add(1);
  paths.with(path, [&](auto& map) { map.insert_or_assign(path, id); });

  thread_local std::string lowered;
  // The buffer only grows here, so bytes of an earlier, longer file may lie beyond the current
  // text; lookups stay within the current text's offsets. Lower-casing ASCII keeps every byte
  // position.
  if (lowered.size() < text.size()) lowered.resize(text.size());
  unicode::lower_ascii(text, lowered.data());
  IndexedFile indexed{path, {}};
  std::vector<std::uint32_t> wide_lines, folding_lines;
  std::vector<std::string> folding_lowered;
  std::size_t folding_bytes = 0;
  std::uint64_t added_bytes = 0;
  for_each_line(text, [&](std::size_t number, std::string_view line) {
    if (!unicode::is_ascii(line)) {
      wide_lines.push_back(static_cast<std::uint32_t>(number));
      // These are the UTF-8 bytes of U+0130, U+017F and U+212A. As the text is valid UTF-8, a
      // match cannot begin in the middle of another character.
      if (line.find("\xC4\xB0") != std::string_view::npos || line.find("\xC5\xBF") != std::string_view::npos ||
          line.find("\xE2\x84\xAA") != std::string_view::npos) {
        folding_lines.push_back(static_cast<std::uint32_t>(number));
        // Kept only while every folding line before it is: the texts are the first lines'.
        if (folding_lowered.size() + 1 == folding_lines.size() &&
            folding_bytes + line.size() <= FileFacts::kFoldingTextBytes) {
          // Once one line is refused, the counts no longer agree and all later ones are refused
          // too: with the third line left out, the fourth makes 4 folding lines against 2 texts,
          // and 2 + 1 is not 4. The limit counts bytes before lower-casing.
          folding_lowered.push_back(unicode::to_lower(line));
          folding_bytes += line.size();
        }
      }
    }
    std::size_t line_offset = static_cast<std::size_t>(line.data() - text.data());
    scanner.scan(line, [&](std::size_t offset, std::size_t length) {
      // `scan` gives offsets within the line, while `lowered` covers the whole file: for a line
      // starting at byte 40 and a word at offset 4, the word is read from byte 44 and its column
      // stored as 5.
      WordId w = lookup(g, std::string_view(lowered).substr(line_offset + offset, length));
      // This call also sizes `last_file`, which is indexed below, and may reallocate, so `list` is
      // good only until the next call.
      auto& list = g.postings(w);
      if (list.empty()) g.touched.push_back(w);
      list.push_back({static_cast<std::uint32_t>(number), static_cast<std::uint32_t>(offset + 1), id});
      // Lists each word once per file, however often it occurs, so that `remove_file` visits each
      // record once.
      if (g.last_file[w] != id) {
        g.last_file[w] = id;
        indexed.words.push_back(w);
      }
      added_bytes += length + kPostingOverhead;
    });
    return true;
  });
  // Summed locally first, so the workers touch the shared counter once per file.
  memory_bytes += added_bytes;
  files.with(id, [&](auto& map) { map.insert_or_assign(id, std::move(indexed)); });
  g.indexed.push_back({id, folder, split_parent(path).second, std::move(wide_lines), std::move(folding_lines),
                       std::move(folding_lowered)});
  buffer.trim();
  // One very large file must not leave its worker holding a buffer of that size; up to 16 MiB is
  // kept for reuse.
  if (lowered.size() > kKeptScratchBytes) std::string().swap(lowered);
  return {};
}

// Ids start over, so everything that holds one has to go together, including the watches, which
// would otherwise report old ids for new files. The trigram table keeps its length and only its
// lists are freed.
void IndexStore::Impl::clear() {
  dictionary.clear();
  tbb::concurrent_vector<WordRecord>().swap(words);
  live_words = 0;
  for (auto& list : trigrams) std::vector<WordId>().swap(list);
  words_in_trigrams = 0;
  files.clear();
  paths.clear();
  next_file_id = 1;
  memory_bytes = 0;
  std::vector<FileFacts>().swap(facts);
  watches.reset();
}

// Does not take `command_mutex`, because `build` calls it while holding that lock and a std::mutex
// cannot be locked twice by one thread.
IndexStats IndexStore::Impl::stats() const {
  IndexStats s;
  s.total_files = files.size();
  s.total_words = live_words.load();
  s.memory_bytes = memory_bytes.load();
  std::shared_lock lock(root_mutex);
  s.root_path = root_path;
  return s;
}

IndexStore::IndexStore() : impl_(std::make_unique<Impl>()) {}
IndexStore::~IndexStore() = default;

Result<IndexStats> IndexStore::build(const std::string& root, const std::vector<std::string>& file_extensions,
                                     std::uint64_t max_file_size, const std::vector<std::string>& exclude_dirs) {
  std::lock_guard lock(impl_->command_mutex);
  // Checked before the clear, so a missing root leaves the existing index as it was.
  if (!platform::Folder::current().status(root, true)) return fail("Root path does not exist: " + root);
  impl_->clear();
  {
    std::unique_lock root_lock(impl_->root_mutex);
    impl_->root_path = root;
  }
  const std::unordered_set<std::string> excluded(exclude_dirs.begin(), exclude_dirs.end());
  std::unordered_set<std::string> extensions;
  // Both sides are lower-cased, so case does not matter in extensions. An empty list admits every
  // file.
  for (const auto& e : file_extensions) extensions.insert(unicode::to_lower(e));

  platform::WalkOptions walk_options;
  walk_options.max_depth = kIndexDepth;
  // The root is the folder the user opened: a workspace named like an excluded folder is still
  // indexed, and only the entries below it are filtered by name.
  walk_options.keep_root = true;
  if (!excluded.empty())
    walk_options.keep = [&excluded](std::string_view name, platform::EntryKind) {
      return !excluded.count(utf8::decode_lossy(name));
    };
  std::vector<std::string> paths;
  for (auto& entry : platform::walk(root, walk_options)) {
    if (entry.kind != platform::EntryKind::File) continue;
    if (!extensions.empty()) {
      auto ext = platform::extension_of(entry.name());
      if (!ext || !utf8::is_valid(*ext) || !extensions.count(unicode::to_lower(*ext))) continue;
    }
    paths.push_back(std::move(entry.path));
  }
  // Folders are watched before their files are read, so that no later change goes unseen.
  std::unordered_map<std::string, int> folders;
  // Each folder is watched once, on this thread. The workers then only read the map, which needs
  // no lock, and find every folder in it.
  for (const auto& path : paths) {
    auto [it, fresh] = folders.try_emplace(split_parent(path).first, -1);
    if (fresh) it->second = impl_->watches.watch(it->first);
  }
  tbb::enumerable_thread_specific<Impl::Gathered> gathered;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, paths.size()), [&](const tbb::blocked_range<std::size_t>& r) {
    auto& g = gathered.local();
    // A file that cannot be read or is not UTF-8 is left out of the index; the build goes on.
    for (std::size_t i = r.begin(); i != r.end(); ++i)
      (void)impl_->index_file(paths[i], max_file_size, folders.find(split_parent(paths[i]).first)->second, g);
  });
  // Join the workers' postings word by word, in parallel over the words.
  std::vector<Impl::Gathered*> parts;
  for (auto& g : gathered) parts.push_back(&g);
  // The number of words is final here, since all indexing has ended. Splitting by word lets the
  // tasks run without contending for a record.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, impl_->words.size()),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      for (std::size_t w = r.begin(); w != r.end(); ++w)
                        impl_->join_word(static_cast<WordId>(w), parts);
                    });
  for (auto* g : parts) impl_->adopt(*g);
  impl_->add_new_words_to_trigrams();
  return impl_->stats();
}

Result<void> IndexStore::index_file(const std::string& path, std::uint64_t max_file_size) {
  std::lock_guard lock(impl_->command_mutex);
  auto indexed = impl_->index_file(path, max_file_size);
  // Runs even after a failure, and within the same lock as the indexing, so the next command finds
  // the lists up to date with the words.
  impl_->add_new_words_to_trigrams();
  return indexed;
}

void IndexStore::remove_file(const std::string& path) {
  std::lock_guard lock(impl_->command_mutex);
  impl_->remove_file(path);
}

IndexStats IndexStore::stats() const {
  std::lock_guard lock(impl_->command_mutex);
  return impl_->stats();
}

void IndexStore::clear() {
  std::lock_guard lock(impl_->command_mutex);
  impl_->clear();
}

}  // namespace orbin
