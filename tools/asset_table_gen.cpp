// Build-time generator of the embedded front end: compresses every file of the given folders
// (later folders add to and override earlier ones) with Brotli, stores identical files once,
// computes the script hashes, and writes the blob, an assembler file that embeds it and the
// sorted key table.
//
//   orbin-asset-gen OUT_DIR FOLDER...
//
// Writes OUT_DIR/assets.bin, OUT_DIR/assets.S and OUT_DIR/assets_table.cpp.
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_all(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string brotli(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(11, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

// CR LF pairs, then lone CRs, become LF before hashing.
std::string script_hash(const std::string& source) {
  std::string text;
  text.reserve(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) {
    if (source[i] == '\r') {
      text.push_back('\n');
      if (i + 1 < source.size() && source[i + 1] == '\n') ++i;
    } else {
      text.push_back(source[i]);
    }
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// A C++ string literal; octal escapes cannot swallow a following character.
std::string literal(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: orbin-asset-gen OUT_DIR FOLDER...\n";
    return 2;
  }
  try {
    fs::path out_dir = argv[1];
    fs::create_directories(out_dir);

    std::map<std::string, fs::path> files;  // key -> source; std::map orders keys byte for byte
    for (int i = 2; i < argc; ++i) {
      fs::path root = argv[i];
      if (!fs::is_directory(root)) throw std::runtime_error("not a folder: " + root.string());
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        // Appended rather than "/" + path: gcc 12 at -O3 flags that form with a false -Wrestrict.
        std::string key = "/";
        key += entry.path().lexically_relative(root).generic_string();
        files[key] = entry.path();
      }
    }
    if (!files.count("/index.html")) throw std::runtime_error("the front end has no index.html");

    std::string blob;
    std::map<std::string, std::pair<std::size_t, std::size_t>> stored;  // plain bytes -> range
    std::ostringstream entries, hashes;
    std::size_t hash_count = 0;
    for (const auto& [key, path] : files) {
      std::string plain = read_all(path);
      auto it = stored.find(plain);
      if (it == stored.end()) {
        std::string packed = brotli(plain);
        it = stored.emplace(plain, std::make_pair(blob.size(), packed.size())).first;
        blob += packed;
      }
      entries << "    {" << literal(key) << ", " << it->second.first << "u, " << it->second.second << "u},\n";
      if (path.extension() == ".js") {
        hashes << "    " << literal(script_hash(plain)) << ",\n";
        ++hash_count;
      }
    }

    write_all(out_dir / "assets.bin", blob);
    std::string bin = fs::absolute(out_dir / "assets.bin").string();
    write_all(out_dir / "assets.S",
              "  .section .rodata.orbin_assets,\"a\"\n"
              "  .balign 16\n"
              "  .global orbin_assets_blob\n"
              "orbin_assets_blob:\n"
              "  .incbin " +
                  literal(bin) +
                  "\n"
                  "  .byte 0\n"
                  "  .section .note.GNU-stack,\"\",@progbits\n");
    std::ostringstream table;
    table << "// Generated by orbin-asset-gen; do not edit.\n"
          << "#include <array>\n\n#include \"config/assets.hpp\"\n\n"
          << "extern \"C\" const std::uint8_t orbin_assets_blob[];\n\n"
          << "namespace orbin::config {\nnamespace {\n\n"
          << "constexpr std::array<AssetEntry, " << files.size() << "> kEntries = {{\n"
          << entries.str() << "}};\n\n"
          << "constexpr std::array<std::string_view, " << hash_count << "> kScriptHashes = {{\n"
          << hashes.str() << "}};\n\n"
          << "constexpr std::size_t kBlobSize = " << blob.size() << "u;\n\n"
          << "}  // namespace\n\n"
          << "const AssetTable& embedded_assets() {\n"
          << "  static const AssetTable table(kEntries, std::span<const std::uint8_t>(orbin_assets_blob, kBlobSize),\n"
          << "                                kScriptHashes);\n"
          << "  return table;\n}\n\n}  // namespace orbin::config\n";
    write_all(out_dir / "assets_table.cpp", table.str());
  } catch (const std::exception& e) {
    std::cerr << "orbin-asset-gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
