#pragma once
// Whole-file writes and reads of the end-to-end tests, as the bytes of a
// std::string (a picture, a settings file, a download).
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zarvelin::testing {

inline void WriteFileText(const std::filesystem::path &path, const std::string &data) {
  std::ofstream(path, std::ios::binary) << data;
}

// The file's bytes; empty when it cannot be read.
inline std::string ReadFileText(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace zarvelin::testing
