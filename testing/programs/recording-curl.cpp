// Recording stand-in for curl: stores its argument list and standard input, then answers what the
// test scripted. Directory from KV_RECORDING_CURL_DIR (a test program; the product never runs it):
//   written: args.json (JSON array of the arguments after the program path), stdin (raw bytes)
//   read:    stdout, stderr (raw bytes written back), exit (decimal status; "signal N" kills itself)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kv/json.hpp"

namespace {

std::string slurp(std::istream& in) { return {std::istreambuf_iterator<char>(in), {}}; }

std::string read_optional(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return in ? slurp(in) : std::string();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir_env = std::getenv("KV_RECORDING_CURL_DIR");
  if (!dir_env) {
    std::cerr << "recording-curl: KV_RECORDING_CURL_DIR is not set\n";
    return 97;
  }
  std::string dir = dir_env;
  kv::json::Json args = kv::json::Json::array();
  for (int k = 1; k < argc; ++k) args.push_back(argv[k]);
  write_file(dir + "/args.json", kv::json::dump_compact(args));
  write_file(dir + "/stdin", slurp(std::cin));

  std::string out = read_optional(dir + "/stdout");
  std::string err = read_optional(dir + "/stderr");
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);

  std::istringstream exit_spec(read_optional(dir + "/exit"));
  std::string word;
  exit_spec >> word;
  if (word == "signal") {
    int number = SIGKILL;
    exit_spec >> number;
    ::kill(::getpid(), number);
  }
  return word.empty() ? 0 : std::atoi(word.c_str());
}
