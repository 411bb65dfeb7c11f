// Writes the corpora of the search benchmarks from a fixed seed, so that every machine measures
// the same data:
//
//   search_corpus small DIR   about 10,000 source-like files, about 100 MiB
//   search_corpus large DIR   16 files of 4 to 28 MiB: sources, a log, prose, one-line JSON
//   search_corpus mix DIR     about 50,000 files, about 1 GiB: sources of many sizes, prose, a few
//                             binaries and files that are not UTF-8
//   search_corpus --version   the version written into DIR/.complete
//
// Every tree also holds hidden entries and dependency and build-output folders that the walks
// leave out, files with CRLF line ends, and lines with characters outside ASCII (some of them
// lower-case to ASCII). DIR must not exist; DIR/.complete is written last, with the version.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Raised whenever the output changes, so that bench/run makes the corpora again.
constexpr std::string_view kVersion = "search-corpus 4";

// splitmix64: the same numbers on every machine and library (the standard distributions are
// not).
class Random {
 public:
  explicit Random(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  std::size_t between(std::size_t lo, std::size_t hi) { return lo + below(hi - lo + 1); }
  bool chance(unsigned per_thousand) { return below(1000) < per_thousand; }
  template <class T>
  const T& pick(const std::vector<T>& v) {
    return v[below(v.size())];
  }

 private:
  std::uint64_t state_;
};

const std::vector<std::string_view> kKeywords = {"int",    "return", "const", "struct", "static",   "void",   "if",
                                                 "else",   "for",    "while", "char",   "unsigned", "size_t", "sizeof",
                                                 "NULL",   "break",  "case",  "switch", "typedef",  "enum",   "extern",
                                                 "inline", "bool",   "true",  "false",  "auto",     "long"};

const std::vector<std::string_view> kTypes = {"int",     "char",     "void",    "size_t", "unsigned", "long",
                                              "uint8_t", "uint32_t", "int64_t", "bool",   "double",   "float"};

// Prose: these between every few words, and words of Zipf-like frequencies between them.
const std::vector<std::string_view> kFunctionWords = {"the",  "of",  "and", "to",   "in", "is", "that",
                                                      "for",  "it",  "as",  "with", "be", "on", "not",
                                                      "this", "are", "by",  "from", "or", "an", "which"};
const std::vector<std::string_view> kContentWords = {
    "value",  "returns", "when", "if",    "buffer", "length",   "given", "called", "each",   "file",
    "line",   "error",   "must", "may",   "after",  "before",   "first", "last",   "number", "pointer",
    "memory", "thread",  "lock", "state", "result", "function", "list",  "string", "table"};

// Words outside ASCII, in a few of the prose words.
const std::vector<std::string_view> kWideProse = {"caf\xC3\xA9",
                                                  "na\xC3\xAFve",
                                                  "Gr\xC3\xB6\xC3\x9F"
                                                  "e",
                                                  "fa\xC3\xA7"
                                                  "ade",
                                                  "\xC3\x85ngstr\xC3\xB6m",
                                                  "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                                                  "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"};

// Rarer still: characters whose case folds reach ASCII.
const std::vector<std::string_view> kFoldingProse = {
    "\xC5\xBFtra\xC3\x9F"
    "e",              // a long s, which folds to s
    "5\xE2\x84\xAA",  // a Kelvin sign, which folds to k
    "\xC4\xB0stanbul"};

// Draws indices below `size` with Zipf-like frequencies: a few are everywhere, most are rare.
class Zipf {
 public:
  explicit Zipf(std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      total_ += 1.0 / (static_cast<double>(i) + 8.0);
      cumulative_.push_back(total_);
    }
  }
  std::size_t draw(Random& rng) const {
    double u = static_cast<double>(rng.next() >> 11) * (1.0 / 9007199254740992.0) * total_;
    auto it = std::lower_bound(cumulative_.begin(), cumulative_.end(), u);
    return std::min<std::size_t>(static_cast<std::size_t>(it - cumulative_.begin()), cumulative_.size() - 1);
  }

 private:
  std::vector<double> cumulative_;
  double total_ = 0;
};

// Identifiers made of one to three roots (word-like letter runs, themselves of Zipf-like
// frequencies) in the usual styles: snake_case, camelCase, UPPER_CASE.
class Vocabulary {
 public:
  explicit Vocabulary(Random& rng, std::size_t roots = 6000, std::size_t size = 300000)
      : root_frequency_(roots), frequency_(size) {
    static const std::vector<std::string_view> kOnsets = {"b",  "c",  "d",  "f",  "g",  "h",  "j",  "k",  "l", "m",
                                                          "n",  "p",  "r",  "s",  "t",  "v",  "w",  "x",  "z", "st",
                                                          "tr", "ch", "sh", "th", "pl", "gr", "br", "cl", "qu"};
    static const std::vector<std::string_view> kVowels = {"a", "e", "i",  "o",  "u",  "a",
                                                          "e", "o", "ea", "io", "ou", "y"};
    static const std::vector<std::string_view> kCodas = {"", "", "", "n", "r", "s", "t", "l", "x", "nd", "ck", "ng"};
    for (std::size_t i = 0; i < roots; ++i) {
      std::string root;
      for (std::size_t n = rng.between(1, 3); n > 0; --n)
        root += std::string(rng.pick(kOnsets)) + std::string(rng.pick(kVowels));
      root += rng.pick(kCodas);
      roots_.push_back(root);
    }
    for (std::size_t i = 0; i < size; ++i) {
      std::vector<std::string> parts;
      for (std::size_t n = rng.between(1, 3); n > 0; --n) parts.push_back(roots_[root_frequency_.draw(rng)]);
      std::string word;
      switch (rng.below(10)) {
        case 0:
        case 1:  // UPPER_CASE
          for (auto& p : parts) {
            if (!word.empty()) word += '_';
            for (char c : p) word += static_cast<char>(c - 'a' + 'A');
          }
          break;
        case 2:
        case 3:  // camelCase
          for (auto& p : parts) {
            if (!word.empty()) p[0] = static_cast<char>(p[0] - 'a' + 'A');
            word += p;
          }
          break;
        default:  // snake_case
          for (auto& p : parts) {
            if (!word.empty()) word += '_';
            word += p;
          }
      }
      if (rng.chance(100)) word += std::to_string(rng.below(100));
      words_.push_back(word);
    }
    for (auto w : kContentWords) prose_.emplace_back(w);
    while (prose_.size() < kProseWords) {
      std::string word = roots_[rng.below(roots_.size())];
      if (rng.chance(300)) word += roots_[rng.below(roots_.size())];
      prose_.push_back(word);
    }
  }
  const std::string& draw(Random& rng) const { return words_[frequency_.draw(rng)]; }
  const std::string& draw_prose(Random& rng) const { return prose_[prose_frequency_.draw(rng)]; }

 private:
  static constexpr std::size_t kProseWords = 4000;
  Zipf root_frequency_, frequency_, prose_frequency_{kProseWords};
  std::vector<std::string> roots_;
  std::vector<std::string> words_;
  std::vector<std::string> prose_;
};

class Writer {
 public:
  // `long_lines`: how many lines of prose in a thousand run to hundreds of words.
  Writer(Random& rng, Vocabulary& vocabulary, unsigned long_lines)
      : rng_(rng), vocabulary_(vocabulary), long_lines_(long_lines) {}

  std::string id() { return vocabulary_.draw(rng_); }

  void prose(std::string& out, std::size_t words) {
    for (std::size_t i = 0; i < words; ++i) {
      if (i) out += ' ';
      if (rng_.chance(150))
        out += id();
      else if (rng_.chance(20))
        out += rng_.below(500) == 0 ? rng_.pick(kFoldingProse) : rng_.pick(kWideProse);
      else if (rng_.chance(300))
        out += rng_.pick(kFunctionWords);
      else
        out += vocabulary_.draw_prose(rng_);
    }
  }

  void source_line(std::string& out, std::size_t& depth) {
    std::string indent(depth * 4, ' ');
    switch (rng_.below(20)) {
      case 0:
        out += "#include <" + id() + "/" + id() + ".h>";
        break;
      case 1:
        out += "#define " + id() + " " + std::to_string(rng_.below(4096));
        break;
      case 2:
      case 3:
        out += indent + std::string(rng_.pick(kTypes)) + " " + id() + "(" + std::string(rng_.pick(kTypes)) + " " +
               id() + ", const " + std::string(rng_.pick(kTypes)) + " *" + id() + ");";
        break;
      case 4:
      case 5:
        out += indent + "if (" + id() + (rng_.chance(500) ? " == " : " < ") + id() + ") return " + id() + ";";
        break;
      case 6:
      case 7:
      case 8:
        out += indent + id() + " = " + id() + "(" + id() + ", " + std::to_string(rng_.below(100)) + ");";
        break;
      case 9:
        out += indent + id() + "->" + id() + " = " + id() + "[" + std::to_string(rng_.below(64)) + "];";
        break;
      case 10:
      case 11: {
        bool block = rng_.chance(500);
        out += indent + (block ? "/* " : "// ");
        prose(out, rng_.between(3, 14));
        if (block) out += " */";
        break;
      }
      case 12:
        if (depth < 4) {
          out += indent + "for (" + std::string(rng_.pick(kTypes)) + " i = 0; i < " + id() + "; ++i) {";
          ++depth;
        } else {
          out += indent + "break;";
        }
        break;
      case 13:
        if (depth > 0) {
          --depth;
          out += std::string(depth * 4, ' ') + "}";
        }
        break;
      case 14:
        out += indent + std::string(rng_.pick(kKeywords)) + " " + id() + " " + std::string(rng_.pick(kKeywords)) + ";";
        break;
      case 15:
        if (rng_.chance(100)) {  // a long string literal
          out += indent + "static const char *" + id() + " = \"";
          prose(out, rng_.between(40, 120));
          out += "\";";
        } else {
          out += indent + "return " + id() + ";";
        }
        break;
      case 16:
        if (depth == 0) {
          out += "struct " + id() + " {";
          ++depth;
        } else {
          out += indent + "case " + id() + ": " + id() + "++; break;";
        }
        break;
      default:
        break;  // a blank line
    }
  }

  // About `size` bytes of C-like text.
  std::string source(std::size_t size, bool crlf) {
    std::string out;
    out.reserve(size + 512);
    std::size_t depth = 0;
    while (out.size() < size) {
      source_line(out, depth);
      out += crlf ? "\r\n" : "\n";
    }
    return out;
  }

  // About `size` bytes of prose in paragraphs; a few lines are very long.
  std::string document(std::size_t size, bool crlf) {
    std::string out;
    out.reserve(size + 8192);
    while (out.size() < size) {
      if (rng_.chance(100)) out += "# ";
      prose(out, rng_.chance(long_lines_) ? rng_.between(200, 1500) : rng_.between(6, 16));
      out += crlf ? "\r\n" : "\n";
      if (rng_.chance(150)) out += crlf ? "\r\n" : "\n";
    }
    return out;
  }

  // A JSON text on one line (as minified files are).
  std::string one_line_json(std::size_t size) {
    std::string out = "{";
    while (out.size() < size) {
      if (out.size() > 1) out += ',';
      // Appended piece by piece: gcc 12 at -O3 flags "\"" + text with a false -Wrestrict.
      out += '"';
      out += id();
      out += "\":[\"";
      out += id();
      out += "\",";
      out += std::to_string(rng_.below(100000));
      out += ",\"";
      prose(out, rng_.between(2, 8));
      out += "\"]";
    }
    out += "}\n";
    return out;
  }

  // A log: many short lines that repeat a few shapes.
  std::string log(std::size_t size) {
    std::string out;
    out.reserve(size + 256);
    for (std::size_t n = 0; out.size() < size; ++n) {
      out += "2024-03-" + std::to_string(10 + n % 20) + "T12:" + std::to_string(10 + n % 50) + ":00Z ";
      out += rng_.chance(100) ? "ERROR " : "INFO ";
      out += id() + ": ";
      prose(out, rng_.between(3, 10));
      out += '\n';
    }
    return out;
  }

 private:
  Random& rng_;
  Vocabulary& vocabulary_;
  unsigned long_lines_;
};

struct Tree {
  explicit Tree(std::string root) : root(std::move(root)) { folders.push_back(this->root); }
  std::string root;
  std::vector<std::string> folders;
  std::size_t files = 0, bytes = 0;

  void add_folders(Random& rng, Writer& writer, std::size_t count, std::size_t max_depth) {
    std::vector<std::size_t> depth(folders.size(), 0);
    for (std::size_t i = 0; i < count; ++i) {
      std::size_t parent = rng.below(folders.size());
      if (depth[parent] >= max_depth) parent = 0;
      std::string name = writer.id();
      std::transform(name.begin(), name.end(), name.begin(), [](char c) { return c == '_' ? '-' : c; });
      folders.push_back(folders[parent] + "/" + name + std::to_string(i));
      depth.push_back(depth[parent] + 1);
    }
  }

  void write(const std::string& path, std::string_view text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f || std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fclose(f) != 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
    ++files;
    bytes += text.size();
  }
};

const std::vector<std::string_view> kSourceExtensions = {".c", ".c", ".c", ".h", ".h", ".h", ".cpp", ".rs", ".py"};

// Files of `size_of()` bytes spread over the tree's folders, of every kind.
template <class Size>
void fill(Tree& tree, Random& rng, Writer& writer, std::size_t count, Size&& size_of) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& folder = rng.pick(tree.folders);
    std::size_t size = size_of();
    bool crlf = rng.chance(10);
    std::string name = writer.id() + "_" + std::to_string(i);
    std::size_t kind = rng.below(100);
    std::string text;
    if (kind < 85) {
      name += kSourceExtensions[rng.below(kSourceExtensions.size())];
      text = writer.source(size, crlf);
    } else if (kind < 97) {
      name += rng.chance(500) ? ".md" : ".txt";
      text = writer.document(size, crlf);
    } else if (kind < 98) {  // minified: one line, kept short here (the large tree has long ones)
      name += ".json";
      text = writer.one_line_json(std::min<std::size_t>(size, 64 << 10));
    } else if (kind < 99) {  // binary: a NUL early on
      name += ".bin";
      text = writer.source(size, false);
      text[std::min<std::size_t>(text.size() - 1, 100)] = '\0';
    } else {  // not UTF-8: a stray byte somewhere
      name += ".c";
      text = writer.source(size, crlf);
      text[rng.below(text.size())] = '\xFF';
    }
    tree.write(folder + "/" + name, text);
  }
}

// What every tree holds besides its main files: hidden entries and folders the walks skip.
void add_skipped_entries(Tree& tree, Random& rng, Writer& writer) {
  for (std::string_view folder : {"node_modules/pkg", "build/obj", ".git/objects", "target/debug", ".cache"})
    for (int i = 0; i < 20; ++i)
      tree.write(tree.root + "/" + std::string(folder) + "/f" + std::to_string(i) + ".c",
                 writer.source(rng.between(500, 8000), false));
  tree.write(tree.root + "/.hidden_config", writer.source(2000, false));
  tree.write(tree.root + "/.hidden/notes.md", writer.document(4000, false));
}

int usage() {
  std::fprintf(stderr, "usage: search_corpus small|large|mix DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    return 0;
  }
  if (argc != 3) return usage();
  std::string kind = argv[1], dir = argv[2];
  if (std::filesystem::exists(dir)) {
    std::fprintf(stderr, "search_corpus: %s exists\n", dir.c_str());
    return 2;
  }
  Random rng(kind == "small" ? 1 : kind == "large" ? 2 : 3);
  Vocabulary vocabulary(rng);
  Writer writer(rng, vocabulary, kind == "large" ? 20 : 2);
  Tree tree(dir);
  if (kind == "small") {
    tree.add_folders(rng, writer, 500, 6);
    fill(tree, rng, writer, 10000, [&] { return rng.between(300, 20000); });
  } else if (kind == "large") {
    tree.add_folders(rng, writer, 3, 2);
    for (std::size_t i = 0; i < 16; ++i) {
      std::size_t size = rng.between(4, 28) << 20;
      const std::string& folder = tree.folders[i % tree.folders.size()];
      std::string name = "large" + std::to_string(i);
      switch (i % 4) {
        case 0:
          tree.write(folder + "/" + name + ".c", writer.source(size, i == 8));
          break;
        case 1:
          tree.write(folder + "/" + name + ".log", writer.log(size));
          break;
        case 2:
          tree.write(folder + "/" + name + ".md", writer.document(size, false));
          break;
        default:
          tree.write(folder + "/" + name + ".json", writer.one_line_json(size / 8));
      }
    }
  } else if (kind == "mix") {
    tree.add_folders(rng, writer, 3000, 8);
    fill(tree, rng, writer, 50000, [&] {
      std::size_t band = rng.below(1000);
      if (band < 920) return rng.between(200, 16 << 10);
      if (band < 995) return rng.between(16 << 10, 128 << 10);
      return rng.between(128 << 10, 3 << 20);
    });
  } else {
    return usage();
  }
  add_skipped_entries(tree, rng, writer);
  FILE* done = std::fopen((dir + "/.complete").c_str(), "w");
  if (!done) return 1;
  std::fprintf(done, "%.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
  std::fclose(done);
  std::printf("%s: %zu files, %zu MiB\n", dir.c_str(), tree.files, tree.bytes >> 20);
  return 0;
}
