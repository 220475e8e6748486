#include "support/flatc_tool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace korvane::relay::test {

namespace fs = std::filesystem;

namespace {

// A private scratch folder, removed when the helper returns.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "korvane-flatc-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int run(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()); }

std::string quote(const fs::path& path) { return "'" + path.string() + "'"; }

}  // namespace

std::string schema_file(std::string_view stem) {
  return std::string(KORVANE_TEST_DIR) + "/../src/schema/" + std::string(stem) + ".fbs";
}

std::string test_file(std::string_view relative) {
  return std::string(KORVANE_TEST_DIR) + "/" + std::string(relative);
}

nlohmann::json flatc_decode(const std::string& schema, std::span<const std::uint8_t> bytes) {
  Scratch scratch;
  const auto input = scratch.path() / "buffer.bin";
  write_file(input, bytes);
  const int status = run("flatc --json --strict-json --raw-binary -o " + quote(scratch.path()) +
                         " " + quote(schema) + " -- " + quote(input));
  const auto output = scratch.path() / "buffer.json";
  if (status != 0 || !fs::exists(output)) {
    ADD_FAILURE() << "flatc could not decode the buffer with " << schema;
    return nullptr;
  }
  const auto text = read_file(output);
  return nlohmann::json::parse(text.begin(), text.end());
}

std::vector<std::uint8_t> flatc_encode(const std::string& schema, std::string_view json) {
  Scratch scratch;
  const auto input = scratch.path() / "fixture.json";
  write_file(input, {reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
  const int status =
      run("flatc -b -o " + quote(scratch.path()) + " " + quote(schema) + " " + quote(input));
  const auto output = scratch.path() / "fixture.bin";
  if (status != 0 || !fs::exists(output)) return {};
  return read_file(output);
}

std::vector<std::uint8_t> flatc_binary_schema(const std::string& schema) {
  Scratch scratch;
  const int status = run("flatc -b --schema -o " + quote(scratch.path()) + " " + quote(schema));
  const auto output = scratch.path() / (fs::path(schema).stem().string() + ".bfbs");
  if (status != 0 || !fs::exists(output)) return {};
  return read_file(output);
}

nlohmann::json json_bytes(std::span<const std::uint8_t> bytes) {
  auto array = nlohmann::json::array();
  for (auto b : bytes) array.push_back(b);
  return array;
}

}  // namespace korvane::relay::test
